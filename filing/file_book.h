// Files one dropped book: renames it in place, copies it into the library and,
// when asked, deletes the renamed original.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "filing/drop_journal.h"
#include "platform/fs.h"

namespace tomeshift {

struct FilingResult {
  // Where the book lies now in its own folder (renamed, numbered, or the
  // dropped path when it could not be renamed).
  std::u16string path;
  // Whether a whole copy of the book is in the library.
  bool filed = false;
  // Short reason, in Russian, when it was not filed; when it was, why the
  // original asked to go was kept.
  std::u16string reason;
  // Where the library copy lies when filed.
  std::u16string copyPath;
  // How the library came to hold it.
  enum class Copy {
    None,       // not filed
    Made,       // copied under its built name
    Numbered,   // copied under a numbered variant: another book held the name
    Identical,  // an identical copy was already there
    OwnCopy,    // the book is itself its library copy
  } copy = Copy::None;
  // Whether its original was deleted (asked to go, and the copy made durable).
  bool originalDeleted = false;

  // Filed, and nothing asked for was left undone.
  bool Complete() const { return filed && reason.empty(); }
};

inline const std::u16string kMiscFolderName = u"_Разное";

// What is renamed: only the dropped file, in its own folder, to its built
// name or the first free numbered variant; a file whose header gives no
// name and no title keeps its own name. Never over another entry.
// What is created: the library folder and one folder below it, where they
// are missing, and the copy, whole or not at all, never over another book.
// Nothing is touched before the book is open and its header read: a file
// that cannot be opened or read, is still being written or is no book is
// left exactly as it was.
// When the original goes: with deleteOriginal only, after a whole copy is
// in the library, and only while its path still names the very file that
// was copied.
FilingResult FileBook(const std::u16string& droppedPath, const std::u16string& libraryRoot,
                      bool copyToMisc, bool deleteOriginal);

// Files the books of one drop. Originals asked to go are held: a batch of
// copies is made durable with one flush, and only then are the batch's
// originals deleted, so a crash at any moment leaves every book at least
// once, whole, and a drop costs one flush instead of one per book.
// A batch is flushed while the next one is copied, and the books a drop
// names ahead are read and renamed on another thread meanwhile: the disk
// and the second core work while the first copies.
class DropFiling {
 public:
  // Originals held before a batch is due: a huge drop keeps no more renamed
  // originals waiting than this, and one batch more while it is flushed.
  static constexpr std::size_t kBatch = 256;

  explicit DropFiling(std::u16string libraryRoot);
  // Waits for the flush and the reading ahead; originals still held stay.
  ~DropFiling();
  DropFiling(const DropFiling&) = delete;
  DropFiling& operator=(const DropFiling&) = delete;

  // The books the caller will file next, in this order. Where files held
  // open hinder nobody, their headers are read and the books renamed ahead,
  // in this order; a book is looked at again at its turn when it could not
  // be read ahead, is named twice or could not be renamed, and the books
  // after it are renamed only once it is filed. A book in the library is
  // renamed at its turn too. Books renamed ahead and not filed, because the
  // caller left the order or stopped, get their own names back.
  void ReadAhead(std::vector<std::u16string> books);
  // Files one book as FileBook does; its line can be shown at once. With
  // deleteOriginal the original stays until its batch is settled.
  FilingResult File(const std::u16string& droppedPath, bool copyToMisc, bool deleteOriginal);
  // Whether the held originals make a batch: time to SettleBatch().
  bool BatchDue() const { return held_.size() >= kBatch || settleNow_; }
  // Starts making the held copies durable, and deletes the originals of the
  // batch whose flush was started before, once that flush is done (where
  // open files hinder nobody; elsewhere it settles the batch at once).
  // Returns the books whose original was kept, each with why.
  std::vector<FilingResult> SettleBatch();
  // Makes every held copy durable, then deletes their originals; at the end
  // of a drop. Returns the books whose original was kept, each with why.
  std::vector<FilingResult> Settle();

  // Journals each step before it is taken; set before ReadAhead. Without,
  // the drop keeps no journal.
  void KeepJournal(DropJournal& journal);

  // A book read ahead, the thread that reads them, and where the drop's
  // books are renamed (file_book.cpp).
  struct Prepared;
  struct Reader;
  struct Renames;

 private:
  struct Held {
    FilingResult result;
    fs::FileStamp copied;
    int number = 0;
  };
  struct Flush;
  FilingResult FilePrepared(std::unique_ptr<Prepared> prepared, bool readAhead, bool copyToMisc,
                            bool deleteOriginal);
  static std::vector<std::u16string> CopiesOf(const std::vector<Held>& held);
  static void JournalFlush(DropJournal& journal, std::vector<fs::Error>& flushed);
  std::vector<FilingResult> FinishFlush();
  std::vector<FilingResult> DeleteOriginals(std::vector<Held>& held,
                                            const std::vector<fs::Error>& flushed);

  std::u16string libraryRoot_;
  std::vector<Held> held_;
  // The batch being made durable beside the copies of the next.
  std::unique_ptr<Flush> flushing_;
  std::unique_ptr<Reader> reader_;
  // The library, held open for the drop.
  fs::FolderHandle library_;
  // Shared with the reader, which renames the books it reads ahead.
  std::unique_ptr<Renames> renames_;
  // Destination folders made or seen in this drop.
  std::unordered_set<std::u16string> folders_;
  // Whether the library's copies are made durable in batches.
  enum class Batches { Unknown, Yes, No } batches_ = Batches::Unknown;
  bool settleNow_ = false;
  // Built names in the library that a copy of this drop found taken or took.
  std::unordered_set<std::u16string> copiedTo_;
  DropJournal* journal_ = &DropJournal::None();
};

// The line the window's list shows for one filed item.
std::u16string ListLine(const FilingResult& result);

}  // namespace tomeshift
