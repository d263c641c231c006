// The drop's stages and what they pass each other. Inside filing/ only.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "filing/drop/book_steps.h"
#include "filing/drop/drop.h"
#include "filing/drop/drop_stages.h"
#include "filing/journal/drop_journal.h"

namespace tomeshift::pipeline {

using steps::Book;

// An item as the walk hands it on.
struct Walked {
  std::u16string path;
  // Which dropped item it came from.
  std::size_t item = 0;
  bool folderWithoutBooks = false;
  // The walk found the path to be a link to a file.
  bool link = false;
};

// An item of the drop's list from the reader on.
struct Item {
  std::size_t line = 0;
  // Null for a line with nothing to copy; once copied, closed, and freed
  // with the line.
  std::unique_ptr<Book> book;
  DropLine out;
  // Its original waits for its batch to be made durable.
  bool held = false;
  // What its line says when nothing else marks it.
  std::u16string note;
  // What the journal calls the book, and the records of the steps it took,
  // which the settle writes.
  int number = 0;
  JournalSteps steps;
  // The intents of its copy and of the folder it goes in, written ahead by
  // the reading.
  JournalIntent copyIntent;
  std::u16string folderIntent;
  fs::FileStamp copied;
};

struct Drop {
  Drop(const std::vector<std::u16string>& dropped, const std::u16string& root, DropOptions flags,
       DropTuning tuned, bool walkFolders, const std::atomic<bool>& asked, DropJournal& written)
      : items(dropped),
        libraryRoot(root),
        options(flags),
        tuning(std::move(tuned)),
        walk(walkFolders),
        stopAsked(asked),
        journal(written) {}

  const std::vector<std::u16string>& items;
  const std::u16string& libraryRoot;
  const DropOptions options;
  const DropTuning tuning;
  const bool walk;
  // The caller's stop request: every stage looks at it itself, so that a
  // caller held up (writing to a full pipe, say) stops the drop too.
  const std::atomic<bool>& stopAsked;
  DropJournal& journal;

  stages::Queue<Walked> walked{true, tuning.walkAhead};
  stages::Queue<Item> read;
  // Looked at by the settle now and then: it has nothing to do for most
  // books, and a wake-up for each would cost more than the book.
  stages::Queue<Item> copied{false};
  // Looked at by the caller's thread now and then: a wake-up per line
  // would cost more than the line.
  stages::Queue<DropLine> lines{false};
  // Dropped items walked through; lines copied (or passed on); held
  // originals settled; lines handed to the sink.
  stages::Counter itemsWalked, linesCopied, heldSettled, linesShown;
  stages::StopSignal stop;
  // Only a stop asked for ends the walk: after a failure of the library it
  // goes on, to count what was not reached.
  std::atomic<bool> walkStop{false};
  std::atomic<bool> walkDone{false};
  // One more than the last dropped item listed whole without a link to a
  // file among its books; 0 for none.
  std::atomic<std::size_t> listedWithoutLinks{0};
  // Lines and books the walk handed on; books the copy took.
  std::atomic<int> walkedLines{0}, books{0}, bookBeingFiled{0};
  // Set by the copy when the library itself fails.
  std::atomic<bool> libraryFailed{false};
  std::u16string libraryFailure;
  // Books the copy took and left when it stopped, and the records of their
  // steps, which the caller writes once the stages are done.
  std::vector<std::unique_ptr<Book>> untouched;
  JournalSteps untouchedSteps;

  // Each stage's thread, and what it may touch. The walk lists the dropped
  // folders and opens no book; it writes walked, itemsWalked, books,
  // walkedLines, listedWithoutLinks and walkDone.
  void Walk();
  // The reader opens and reads each book and renames it in its own folder
  // (the journal's WillRename, RenamedBack); it owns each Book until it
  // pushes it onto read, and waits on linesCopied and itemsWalked.
  void Read();
  // The copy makes the library's folders and copies, moves books of the
  // library into their places, and renames a book not filed back in its
  // folder (the journal's WillMakeFolder, WillCopy, WillRename, Copied,
  // RenamedBack);
  // it writes bookBeingFiled, libraryFailure before libraryFailed, and
  // untouched, which the caller reads once it is joined. It waits on
  // linesShown and heldSettled.
  void Copy();
  // The settle makes a batch's copies and the journal durable and deletes
  // the batch's originals; it owns each item from copied until it pushes
  // the line onto lines, and raises heldSettled. The caller's thread, in
  // FileItems, takes the lines, and once all four are joined renames back
  // the books they left.
  void Settle();
  // Stops the stages that look at books; the settle goes on with what it has.
  void Halt() {
    stop.Raise();
    walked.Interrupt();
    read.Interrupt();
    linesCopied.Interrupt();
    itemsWalked.Interrupt();
    heldSettled.Interrupt();
    linesShown.Interrupt();
  }
  // Whether the stages are to stop; a stop asked for halts them all.
  bool Stopping() {
    if (stopAsked.load() && !walkStop.load()) {
      walkStop.store(true);
      Halt();
    }
    return stop.Raised();
  }
};

// The line of an item once its fate is final.
void Finish(Item& item);

}  // namespace tomeshift::pipeline
