// The journal of a drop: each step the filing takes is written down before
// it is taken, so that the drop can be taken back whole, even after a crash.
// The format is described in docs/journal.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "filing/naming/drop_options.h"
#include "platform/fs.h"
#include "platform/state_files.h"

namespace tomeshift {

// How the library came to hold a book's copy.
enum class JournalCopy { Made, Numbered, Identical, OwnCopy };

// Written from the thread that renames and the one that copies at once; each
// book's calls come in its own order. Each call's record is in the file, as
// far as a killed process is concerned, before the call returns; Flush makes
// them durable. A journal not started writes nothing.
class DropJournal {
 public:
  // Drops kept; older journals are pruned when a drop ends.
  static constexpr std::size_t kKept = 20;

  DropJournal();
  ~DropJournal();
  DropJournal(const DropJournal&) = delete;
  DropJournal& operator=(const DropJournal&) = delete;

  // Opens a new journal in stateFolder for a drop onto libraryRoot; false
  // when it cannot be written, and the drop keeps no journal.
  bool Start(const std::u16string& stateFolder, const std::u16string& libraryRoot,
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
  // A book whose original may go once its batch is flushed: its number and
  // the original's path.
  struct Original {
    int book;
    const std::u16string* path;
  };
  // Makes every record so far durable, before a batch's originals go, in
  // two steps around the flush of the batch's copies: every record so far is
  // written out, with a record of each original about to go, then made
  // durable unless it lies on a file system that flush took whole
  // (MakeDurable's flushedWhole).
  void BeforeFlush(const std::vector<Original>& originals);
  fs::Error AfterFlush(const std::vector<std::uint64_t>& flushedWhole);
  // Grows the journal ahead of its records, from a thread with time to
  // spare (the drop's caller, between lines).
  void MakeRoom();
  // Whether a record could not be written (a full disk, say): no original
  // may go after that, for its deletion could not be taken back.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  // The drop's end; the journal is closed, and journals of finished drops
  // beyond the newest kKept pruned.
  void End(bool finished);
  // Nanoseconds spent in the calls above, on all threads together: what
  // the journal cost the drop, for the benchmark.
  std::int64_t TimeSpent() const { return spent_.load(std::memory_order_relaxed); }

 private:
  struct Spent;
  struct Stream;
  Stream& OwnStream();
  // Writes the record that fill builds; one of a step already taken later.
  template <class Fill>
  void Write(const char* kind, bool taken, const Fill& fill);
  void WritePending();
  void Append(std::string_view records);

  static inline std::atomic<int> nextBook_{1};
  std::atomic<bool> open_{false}, failed_{false};
  std::atomic<std::int64_t> spent_{0};
  // Which journal of this process it is, and how many threads wrote to it.
  std::int64_t generation_ = -1;
  // Taken before a stream's own lock, never while holding one.
  std::mutex streamsLock_;
  std::deque<Stream> streams_;
  fs::AppendOnlyFile file_;
  std::u16string stateFolder_, id_;
  // The file system the journal lies on, as AppendOnlyFile::Volume tells
  // it; 0 until the first flush asks.
  std::uint64_t volume_ = 0;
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
  // Threads that wrote records: the number the next one takes.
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
JournalState ReadJournal(const std::u16string& path, JournalledDrop& drop, bool paths = true);
// The same, of a journal's bytes; path: the journal's file, whose name must
// be its drop's (empty: not looked at).
JournalState ParseJournal(std::string bytes, const std::u16string& path, JournalledDrop& drop,
                          bool paths = true);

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
  bool Restored(int book, const std::u16string& at);
  // Durably: every book was taken back.
  bool Undone();

 private:
  fs::AppendOnlyFile& journal_;
  std::int64_t stream_, next_ = 0;
};

// "2026-12-25 11:13:00 UTC" for a time as FileStamp::modified counts it.
std::u16string UtcTimeText(std::int64_t nanoseconds);

}  // namespace tomeshift
