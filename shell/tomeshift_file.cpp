// tomeshift-file: files books from the command line exactly as a drop on the
// window would, or prints the library's status line.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "census/census.h"
#include "filing/drop/drop.h"
#include "filing/journal/drop_journal.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/heap.h"
#include "platform/state_files.h"
#include "platform/utf8.h"
#include "settings/library_settings.h"
#include "shell/command_line.h"
#include "shell/drop_lines.h"
#include "shell/undo_command.h"
#include "shell/version.h"

namespace {

using tomeshift::console::WriteError;
using tomeshift::console::WriteOut;

constexpr int kUsageError = 2;

int Usage(const std::u16string& problem) {
  WriteError(u"tomeshift-file: " + problem);
  WriteError(tomeshift::kFileUsage);
  return kUsageError;
}

// Lines go out together: a write per line cost as much as a system call
// of the filing itself. Someone watching the progress sees each line at
// once; a reader of a pipe gets them in chunks, and within a fraction of
// a second of the book that was filed before them.
class ConsoleSink : public tomeshift::DropSink {
 public:
  explicit ConsoleSink(bool progress) : progress_(progress) {}
  ~ConsoleSink() override { Flush(); }

  void Line(const tomeshift::DropLine& line) override {
    pending_ += line.text;
    pending_ += u'\n';
    if (progress_ || pending_.size() >= kPending) Flush();
  }
  void Progress(int book, int total) override {
    if (progress_ && book > 0) {
      Flush();
      tomeshift::console::WriteProgress(tomeshift::ProgressText(book, total));
    }
  }
  void Idle() override {
    if (tomeshift::fs::Now() - flushed_ >= kPendingNanoseconds) Flush();
  }
  void Flush() {
    flushed_ = tomeshift::fs::Now();
    if (pending_.empty()) return;
    pending_.pop_back();  // WriteOut ends the last line itself
    WriteOut(pending_);
    pending_.clear();
  }

 private:
  static constexpr std::size_t kPending = 8 * 1024;
  static constexpr std::int64_t kPendingNanoseconds = 100'000'000;
  const bool progress_;
  std::u16string pending_;
  std::int64_t flushed_ = tomeshift::fs::Now();
};

}  // namespace

namespace {

int Run(int argc, char** argv) {
  namespace fs = tomeshift::fs;
  const tomeshift::FileCommandLine options =
      tomeshift::ParseFileCommandLine(tomeshift::console::Arguments(argc, argv));
  if (!options.problem.empty()) return Usage(options.problem);
  if (options.help) {
    WriteOut(tomeshift::kFileUsage);
    return 0;
  }
  if (options.version) {
    WriteOut(u"tomeshift-file " TOMESHIFT_VERSION);
    return 0;
  }
  if (options.undo) return tomeshift::UndoFromCommandLine(options.undoId);
  if (options.listDrops) return tomeshift::ListDrops();
  const std::u16string library =
      options.library.empty() ? tomeshift::LoadLibraryRoot() : options.library;
  const std::vector<std::u16string>& paths = options.paths;
  const tomeshift::DropOptions dropOptions{.copyToMisc = options.toMisc,
                                           .deleteOriginal = options.deleteOriginal};

  if (options.census) {
    const tomeshift::LibraryCensus counted = tomeshift::TakeCensus(library);
    WriteOut(tomeshift::StatusLine(counted));
    // A script must not take a missing library for an empty one.
    return counted.state == tomeshift::LibraryState::Present ? 0 : 1;
  }
  // Ctrl+C, a kill, a hangup or a reader gone from the pipe ends the drop:
  // the batch in hand is settled, and the books not reached stay exactly as
  // they are.
  const std::atomic<bool>& stop = tomeshift::console::CatchStopRequests();

  // Every step journalled ahead, so that --undo can take the drop back.
  tomeshift::DropJournal journal;
  if (!journal.Start(fs::StateFolder(), library, dropOptions))
    WriteError(u"tomeshift-file: no journal can be written: this drop cannot be undone");
  const bool progress = tomeshift::console::ErrorIsTerminal();
  tomeshift::DropSummary summary;
  {
    ConsoleSink sink(progress);
    summary = tomeshift::FileDrop(paths, library, dropOptions, sink, stop,
                                  tomeshift::DropTuning::ForThisHost(), &journal);
  }
  journal.End(!summary.stopped && !summary.libraryFailed);
  if (progress) tomeshift::console::WriteProgress(u"");
  if (summary.stopped) {
    // Counted by the lines that filed their book, not by the progress.
    std::u16string told = u"tomeshift-file: stopped after " + tomeshift::Decimal(summary.filed);
    if (summary.walkFinished) told += u" of " + tomeshift::Decimal(summary.books);
    WriteError(told + u" books");
    return tomeshift::console::StopExitCode();
  }
  return summary.marked == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  tomeshift::heap::GiveLargeBlocksBack();
  const int code = Run(argc, argv);
  // As cp and ls: output that did not get out is a failure.
  if (const std::u16string failure = tomeshift::console::OutputFailure(); !failure.empty()) {
    WriteError(u"tomeshift-file: write error: " + failure);
    return code == 0 ? 1 : code;
  }
  return code;
}
