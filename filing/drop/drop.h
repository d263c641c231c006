// Files one drop: every item the user dropped (books and folders), in the
// drop's order, through one pipeline that the window, tomeshift-file and the
// tests all run.
//
// Stages, each on a thread of its own, hand the books on through queues
// that run one way: the walk (folders listed as the books are filed) → the
// reader (opens each book, reads its header and renames it in place) → the
// copy into the library (a book of the library moved into its place there;
// a book not filed given its own name back) → the settle (a batch's copies
// made durable with one flush, then the batch's originals deleted) → the
// caller's thread, which hands each line to the sink once that book's fate
// is final, and, once the stages are done, gives the books read ahead and
// never filed their own names back. So three threads rename books in drop
// folders: the reader, the copy and the caller's. Back-pressure runs the
// other way, through counters that a stage waits on: the reader on the
// copies (as far ahead as DropTuning lets it) and on the walk (a folder
// that a later item names too), the copy on the lines shown and on the
// batches settled.
//
// The outcome is that of filing the books one after another, whatever the
// timing and on every host, under this rule: within one drop, a name that a
// book of the drop held or took in its folder is given to no other book of
// the drop, even once that book has gone (deleted with its batch, put back
// under its own name). A book whose folder lies in the library is renamed
// only once every book before it is filed, since their copies may be what
// its rename meets. A path the drop names twice is filed once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filing/drop/filing_result.h"

namespace tomeshift {

class DropJournal;

// How far the stages may run ahead of each other. Only this differs by
// host; the outcome never depends on it.
struct DropTuning {
  // Books read and renamed ahead of the copy, at most (each holds an open
  // file); 0: each book is read once the one before it is copied.
  std::size_t readAhead = 16;
  // Books the walk hands on ahead of the reading, at most: the memory a
  // drop holds for them stays the same however many books it names. 0:
  // no bound.
  std::size_t walkAhead = 2048;
  // Originals held before their copies are flushed together.
  std::size_t batch = 256;
  // Whether a batch is flushed while the next one is copied.
  bool flushBesideCopies = true;
  // Whether a book whose original is to go is moved into the library where
  // it lies on the library's volume; else it is copied, as from any other.
  bool movesIn = true;
  // Called just before each book is opened: tests change the world here,
  // at the same point of every run.
  std::function<void(const std::u16string& path)> beforeReading;

  // What the programs run on this host.
  static DropTuning ForThisHost();
};

// One line of the drop's list.
struct DropLine {
  // The book's outcome; for a folder without books, its path only.
  FilingResult result;
  // The text the list shows, and whether it is marked as not done.
  std::u16string text;
  bool failed = false;
  // A dropped folder without books rather than a book.
  bool folderWithoutBooks = false;
};

class DropSink {
 public:
  virtual ~DropSink() = default;
  // Each line once its book's fate is final, in the drop's order.
  virtual void Line(const DropLine& line) = 0;
  // The book being filed (counted from 1), and how many the drop holds, or
  // 0 while its folders are still being walked.
  virtual void Progress(int book, int total) { (void)book, (void)total; }
  // On the caller's thread, a few dozen times a second while the drop runs:
  // a window paints here and says whether a close came in.
  virtual void Idle() {}
};

// Keeps a one-book drop's own line; a line after it tells why the drop
// stopped.
struct FirstLineSink : DropSink {
  FilingResult result;
  bool kept = false;
  void Line(const DropLine& line) override {
    if (kept) return;
    result = line.result;
    kept = true;
  }
};

struct DropSummary {
  int books = 0;               // books the drop named (folders walked)
  int filed = 0;               // lines that filed their book completely
  int marked = 0;              // lines marked as not done
  int notReached = 0;          // items left as they were by a stop
  bool walkFinished = false;   // every folder walked: books and notReached are whole
  bool stopped = false;        // a stop request ended it early
  bool libraryFailed = false;  // the library itself failed and ended it
  // Files and bytes the library gained: the copies the drop made.
  std::int64_t libraryFiles = 0;
  std::int64_t libraryBytes = 0;
};

// Files the dropped items into libraryRoot (a full path ending with a
// separator). A stop request is seen between books and in a long search for
// a free name: the copy under way is finished and the batch in hand settled
// first, which a large book on a slow card makes a second or more. Every
// book not reached keeps its own name, or its line says where it stays.
// Returns once every stage is done and every line handed over.
// With a journal, each step that renames, makes or copies something is
// written down in it before it is taken, the steps taken with their batch,
// and it is made durable before a batch's originals go.
DropSummary FileDrop(const std::vector<std::u16string>& items, const std::u16string& libraryRoot,
                     DropOptions options, DropSink& sink, const std::atomic<bool>& stop,
                     DropTuning tuning = DropTuning::ForThisHost(), DropJournal* journal = nullptr);

}  // namespace tomeshift
