// tomeshift-file: files books from the command line exactly as a drop on the
// window would, or prints the library's status line.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "census/census.h"
#include "filing/drop.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "settings/library_settings.h"
#include "shell/drop_lines.h"
#include "shell/version.h"

namespace {

using tomeshift::console::WriteError;
using tomeshift::console::WriteOut;

constexpr int kUsageError = 2;

const std::u16string kUsage =
    u"usage: tomeshift-file [--library DIR] [--to-misc] [--delete-original] PATH...\n"
    u"       tomeshift-file --census [--library DIR]\n"
    u"       tomeshift-file --version\n"
    u"Files each book as a drop on the Tomeshift window would and prints one line per item;\n"
    u"--census prints the library's status line. Without --library the stored library is used.";

int Usage(const std::u16string& problem) {
  if (!problem.empty()) WriteError(u"tomeshift-file: " + problem);
  WriteError(kUsage);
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

int main(int argc, char** argv) {
  namespace fs = tomeshift::fs;
  const std::vector<std::u16string> args = tomeshift::console::Arguments(argc, argv);
  std::u16string library;
  bool census = false, toMisc = false, deleteOriginal = false, libraryGiven = false;
  std::vector<std::u16string> paths;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::u16string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg.substr(0, 2) != u"--") {
      paths.push_back(arg);
    } else if (arg == u"--") {
      optionsEnded = true;
    } else if (arg == u"--library") {
      if (++i == args.size() || args[i].empty()) return Usage(u"--library needs a folder");
      library = args[i];
      libraryGiven = true;
    } else if (arg == u"--to-misc") {
      toMisc = true;
    } else if (arg == u"--delete-original") {
      deleteOriginal = true;
    } else if (arg == u"--census") {
      census = true;
    } else if (arg == u"--help") {
      WriteOut(kUsage);
      return 0;
    } else if (arg == u"--version") {
      WriteOut(u"tomeshift-file " TOMESHIFT_VERSION);
      return 0;
    } else {
      return Usage(u"unknown option " + arg);
    }
  }
  if (census && (!paths.empty() || toMisc || deleteOriginal))
    return Usage(u"--census takes no books");
  if (!census && paths.empty()) return Usage(u"no books given");

  if (libraryGiven) {
    if (!fs::IsAbsolutePath(library)) return Usage(u"--library needs a full path");
    library = fs::WithTrailingSeparator(library);
  } else {
    library = tomeshift::LoadLibraryRoot();
  }

  if (census) {
    WriteOut(tomeshift::CensusStatusLine(library));
    return 0;
  }
  // Ctrl+C, a kill, a hangup or a reader gone from the pipe ends the drop:
  // the batch in hand is settled, and the books not reached stay exactly as
  // they are.
  const std::atomic<bool>& stop = tomeshift::console::CatchStopRequests();

  const bool progress = tomeshift::console::ErrorIsTerminal();
  tomeshift::DropSummary summary;
  {
    ConsoleSink sink(progress);
    summary = tomeshift::FileDrop(paths, library, {toMisc, deleteOriginal}, sink, stop);
  }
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
