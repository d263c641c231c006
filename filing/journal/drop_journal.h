// The journal of a drop: each step that renames, makes or copies something
// is in the file before it is taken, and each step taken before any original
// goes, so that the drop can be taken back whole, even after a kill. The
// format is described in docs/journal.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "filing/naming/drop_options.h"
#include "platform/fs.h"
#include "platform/state_files.h"

namespace tomeshift {

// How the library came to hold a book's copy.
enum class JournalCopy { Made, Numbered, Identical, OwnCopy };

// Records of steps already taken, not yet in the file: each a line of its
// kind and fields, numbered only when it is written. They travel with their
// book's item to the settle, which writes them with its batch.
class JournalSteps {
 public:
  bool Empty() const { return bodies_.empty(); }
  std::size_t Size() const { return bodies_.size(); }
  void Add(JournalSteps&& more) {
    if (bodies_.empty())
      bodies_.swap(more.bodies_);
    else
      bodies_ += more.bodies_;
    more.bodies_.clear();
  }

 private:
  friend class DropJournal;
  friend class JournalWriter;
  std::string bodies_;
};

// The journal's file. Its records come in numbered streams: its own (the
// first record, the settle's batches, the end), used by one thread at a
// time (the caller's before and after the stages, the settle's while they
// run), and one for each JournalWriter. Each write is one append; there is
// no lock. A journal not started writes nothing.
class DropJournal {
 public:
  // Drops kept; older journals are pruned when a drop's settle ends.
  static constexpr std::size_t kKept = 20;

  DropJournal();
  ~DropJournal();
  DropJournal(const DropJournal&) = delete;
  DropJournal& operator=(const DropJournal&) = delete;

  // Opens a new journal in stateFolder for a drop onto libraryRoot, its
  // first record written; false when it cannot be written, and the drop
  // keeps no journal.
  [[nodiscard]] bool Start(const std::u16string& stateFolder, const std::u16string& libraryRoot,
                           DropOptions options);
  bool Started() const { return open_.load(std::memory_order_acquire); }
  const std::u16string& Id() const { return id_; }

  // A number for a book, unique in this process: the records of one book
  // carry it.
  static int NewBook() { return nextBook_.fetch_add(1, std::memory_order_relaxed); }
  // The journal of drops that keep none: never started.
  static DropJournal& None() {
    static DropJournal none;
    return none;
  }

  // A book whose original may go once its batch is flushed: its number and
  // the original's path.
  struct Original {
    int book;
    const std::u16string* path;
  };
  // The settle's, just before the flush of a batch's copies: the steps
  // taken so far, then a record of each original about to go and one of
  // the flush, with one append, so that the flush carries them where the
  // journal lies on the copies' file system. AfterFlush makes them durable
  // unless it does (MakeDurable's flushedWhole).
  void BeforeFlush(JournalSteps& steps, const std::vector<Original>& originals);
  [[nodiscard]] fs::Error AfterFlush(const std::vector<std::uint64_t>& flushedWhole);
  // Steps taken written now, with one append, in the journal's own stream:
  // the settle's between batches and at its end, the caller's once the
  // stages are done.
  void Write(JournalSteps& steps);
  // Removes the journals of finished drops beyond the newest kKept, this one
  // counted among them: the settle's, before it ends, so that the caller's
  // thread (a window's) never lists the state folder.
  void Prune();
  // Whether a record could not be written (a full disk, say): no original
  // may go after that, for its deletion could not be taken back.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  // The drop's end, written and the journal closed; after the stages.
  void End(bool finished);
  // Nanoseconds spent in the journal's calls, on all threads together: what
  // the journal cost the drop, for the benchmark.
  std::int64_t TimeSpent() const { return spent_.load(std::memory_order_relaxed); }

 private:
  friend class JournalWriter;
  struct Spent;
  // Numbers each record of bodies in stream from next on, and appends them
  // all with one write; scratch holds them meanwhile.
  void Append(std::int64_t stream, std::int64_t& next, std::string_view bodies,
              std::string& scratch);

  static inline std::atomic<int> nextBook_{1};
  std::atomic<bool> open_{false}, failed_{false};
  std::atomic<std::int64_t> spent_{0};
  // The stream the next writer takes.
  std::atomic<std::int64_t> streams_{1};
  // The journal's own stream.
  std::int64_t ownNext_ = 0;
  std::string ownScratch_;
  fs::AppendOnlyFile file_;
  std::u16string stateFolder_, id_;
  // The file system the journal lies on, as AppendOnlyFile::Volume tells
  // it; 0 until the first flush asks.
  std::uint64_t volume_ = 0;
};

// A step's intent written ahead: of the book's rename (from its own path)
// or of its copy. One of a copy is handed with the book's item from the
// stage that wrote it to the one that copies; book 0: none.
struct JournalIntent {
  int book = 0;
  std::u16string from, to;
};

// What one thread of a drop journals, in a stream of its own: the intent of
// each step that makes or renames something, in the file before the step
// is taken, and records of steps taken, held until TakeSteps hands them to
// the book's item. A stage that knows its next steps foresees their intents
// and writes them with one append (WriteForeseen) before it takes them; the
// step's own Will call then writes nothing. Used by one thread only.
class JournalWriter {
 public:
  explicit JournalWriter(DropJournal& journal);
  // Whether a record of the journal could not be written: a step taken now
  // could not be taken back.
  bool Failed() const { return journal_.Failed(); }

  // Before each rename in place of the book at own, as stamp tells it, to `to`.
  void WillRename(int book, const std::u16string& own, const fs::FileStamp& stamp,
                  const std::u16string& to);
  // After the filing put the book back under its own name.
  void RenamedBack(int book);
  // Before the drop makes a folder found missing (the library, an author's,
  // the shared one).
  void WillMakeFolder(const std::u16string& folder);
  // Before each copy of the book at `from` into a library name; over: the
  // name holds an identical copy, which the copy replaces.
  void WillCopy(int book, const std::u16string& from, const std::u16string& to, bool over = false);
  // After the library came to hold the book at copy; made: who the copy is,
  // where the copy told (fs::CopyOutcome::made), else it is asked here.
  void Copied(int book, const std::u16string& copy, JournalCopy how,
              const fs::FileIdentity* made = nullptr);

  // Intents of steps about to be taken, held until WriteForeseen; folders
  // first, whatever the order they were foreseen in.
  void ForeseeFolder(const std::u16string& folder);
  void ForeseeRename(int book, const std::u16string& own, const fs::FileStamp& stamp,
                     const std::u16string& to);
  void ForeseeCopy(int book, const std::u16string& from, const std::u16string& to);
  void WriteForeseen();
  // The book's copy intent this writer wrote ahead, for the writer of the
  // stage that copies it; and that one taking it over.
  JournalIntent HandOverCopy(int book);
  void TakeOverCopy(JournalIntent copy);
  // The same of a folder's intent: empty when there is none.
  std::u16string HandOverFolder(const std::u16string& folder);
  void TakeOverFolder(std::u16string folder);
  // The steps taken since the last call, for the book's item to carry; a
  // copy of book foreseen and never tried is told void among them.
  JournalSteps TakeSteps(int book);
  // The same for every book with a copy foreseen and not tried.
  JournalSteps TakeRest();

 private:
  using Foreseen = JournalIntent;
  // Whether the step was foreseen and written; forgets the book's foreseen
  // step either way.
  static bool Consume(std::vector<Foreseen>& foreseen, int book, const std::u16string& from,
                      const std::u16string& to);
  void VoidCopies(int book, bool all);

  DropJournal& journal_;
  std::int64_t stream_ = -1, next_ = 0;
  std::string scratch_, body_;
  JournalSteps steps_, foreseenBodies_, foreseenFolders_;
  // Foreseen intents written, and those still held.
  std::vector<Foreseen> renames_, copies_, heldRenames_, heldCopies_;
  std::vector<std::u16string> folders_, heldFolders_;
  // The copy this writer announced last: its record of the copy made need
  // not repeat the path.
  int copyBook_ = 0;
  std::u16string copyTarget_;
};

// What a journal tells of one book, from all its records.
struct JournalledBook {
  int book = 0;
  // The dropped path, and where the drop left the book when renamed.
  std::u16string own;
  bool renamed = false, renamedBack = false;
  fs::FileStamp ownStamp;
  std::u16string renamedTo;
  // Where an earlier rename of the drop took it, when a later one followed
  // (a book renamed in place and then moved into the library).
  std::u16string renamedBefore;
  // The last copy tried, and the copy the library came to hold.
  bool copyTried = false;
  std::u16string copyTarget;
  // The last copy tried went to a name that was free (not over an
  // identical copy); false where the journal does not tell.
  bool copyToFreeName = false;
  bool copied = false;
  JournalCopy how = JournalCopy::Made;
  std::u16string copy;
  fs::FileIdentity copyIdentity;
  // Its original, where the drop left it, was to go after its batch's flush.
  bool deleteAnnounced = false;
  // Taken back whole by an undo that did not get to the end, and where.
  bool restored = false;
  std::u16string restoredAt;
};

struct JournalledDrop {
  std::u16string id;
  std::int64_t time = 0;
  std::u16string library;
  bool toMisc = false, deleteOriginal = false;
  // In the order of their first record.
  std::vector<JournalledBook> books;
  // Folders the drop made, in the order made.
  std::vector<std::u16string> folders;
  bool ended = false, finished = false, undone = false;
  // Streams of records: the number the next one takes.
  std::int64_t streams = 0;
};

enum class JournalState {
  Read,
  Unreadable,      // missing, or cannot be read
  Damaged,         // cut short, edited or not a journal
  UnknownVersion,  // written by a version that this one does not know
};
// paths: false keeps none of the books' paths (a listing needs only how many
// there are), and leaves out the checks between them.
[[nodiscard]] JournalState ReadJournal(const std::u16string& path, JournalledDrop& drop,
                                       bool paths = true);
// The same, of a journal's bytes; path: the journal's file, whose name must
// be its drop's (empty: not looked at).
[[nodiscard]] JournalState ParseJournal(std::string bytes, const std::u16string& path,
                                        JournalledDrop& drop, bool paths = true);

// Where a drop's journal lies in the state folder.
std::u16string JournalPath(const std::u16string& stateFolder, const std::u16string& id);
// The ids of the journals kept in the state folder, the oldest first.
std::vector<std::u16string> KeptJournalIds(const std::u16string& stateFolder);
// Pruned when a drop ends: the journals beyond the newest kept ones of
// drops that are over. One locked by a drop or an undo still running is
// never removed, nor counted; ownId, the caller's own, counts as over.
void PruneJournals(const std::u16string& stateFolder, std::size_t kept,
                   const std::u16string& ownId = {});

// What an undo appends to a journal held open for it, in a stream of its
// own: each book as it is taken back whole, then that the drop was undone.
class UndoRecords {
 public:
  UndoRecords(fs::AppendOnlyFile& journal, const JournalledDrop& drop)
      : journal_(journal), stream_(drop.streams) {}
  // The book is back at `at`, and nothing of it left to take back.
  [[nodiscard]] bool Restored(int book, const std::u16string& at);
  // Durably: every book was taken back.
  [[nodiscard]] bool Undone();

 private:
  fs::AppendOnlyFile& journal_;
  std::int64_t stream_, next_ = 0;
};

// "2026-12-25 11:13:00 UTC" for a time as FileStamp::modified counts it.
std::u16string UtcTimeText(std::int64_t nanoseconds);

}  // namespace tomeshift
