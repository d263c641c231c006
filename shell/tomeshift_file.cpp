// tomeshift-file: files books from the command line exactly as a drop on the
// window would, or prints the library's status line.
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "census/census.h"
#include "filing/file_book.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/state_files.h"
#include "platform/utf8.h"
#include "settings/library_settings.h"
#include "shell/drop_lines.h"
#include "shell/undo_command.h"
#include "shell/version.h"

namespace {

using tomeshift::console::WriteError;
using tomeshift::console::WriteOut;

constexpr int kUsageError = 2;

volatile std::sig_atomic_t StopRequested = 0;

void RequestStop(int) { StopRequested = 1; }

const std::u16string kUsage =
    u"usage: tomeshift-file [--library DIR] [--to-misc] [--delete-original] PATH...\n"
    u"       tomeshift-file --census [--library DIR]\n"
    u"       tomeshift-file --undo [ID]\n"
    u"       tomeshift-file --drops\n"
    u"       tomeshift-file --version\n"
    u"Files each book as a drop on the Tomeshift window would and prints one line per item;\n"
    u"--census prints the library's status line; --undo takes back the last drop not undone\n"
    u"(or drop ID), --drops lists the kept drops. Without --library the stored library is used.";

int Usage(const std::u16string& problem) {
  if (!problem.empty()) WriteError(u"tomeshift-file: " + problem);
  WriteError(kUsage);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = tomeshift::fs;
  const std::vector<std::u16string> args = tomeshift::console::Arguments(argc, argv);
  // Undo and the list of kept drops: alone, as the first argument.
  if (!args.empty() && args[0] == u"--undo" && args.size() <= 2)
    return tomeshift::UndoFromCommandLine(args.size() == 2 ? args[1] : u"");
  if (args.size() == 1 && args[0] == u"--drops") return tomeshift::ListDrops();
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
  // Ctrl+C or a kill ends the run after the book being filed; the books not
  // reached stay exactly as they are.
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  const std::vector<tomeshift::DropEntry> entries = tomeshift::EntriesOfDrop(paths, library);
  const int total = tomeshift::BookCount(entries);

  const bool progress = total > 1 && tomeshift::console::ErrorIsTerminal();
  bool allFiled = true;
  int book = 0;
  // Lines go out together: a write per line cost as much as a system call
  // of the filing itself. Someone watching the progress sees each line at
  // once; a reader of a pipe gets them in chunks, and within a fraction of
  // a second of the book that was filed before them.
  constexpr std::size_t kPending = 8 * 1024;
  constexpr std::int64_t kPendingNanoseconds = 100'000'000;
  std::u16string pending;
  std::int64_t flushed = fs::Now();
  const auto flush = [&] {
    if (pending.empty()) return;
    pending.pop_back();  // WriteOut ends the last line itself
    WriteOut(pending);
    pending.clear();
    flushed = fs::Now();
  };
  const auto line = [&](const std::u16string& text) {
    pending += text;
    pending += u'\n';
    if (progress || pending.size() >= kPending || fs::Now() - flushed >= kPendingNanoseconds)
      flush();
  };
  // Every step journalled ahead, so that --undo can take the drop back.
  tomeshift::DropJournal journal;
  if (!journal.Start(fs::StateFolder(), library, toMisc, deleteOriginal))
    WriteError(u"tomeshift-file: no journal can be written: this drop cannot be undone");
  tomeshift::DropFiling drop(library);
  drop.KeepJournal(journal);
  drop.ReadAhead(tomeshift::BookPaths(entries));
  // A book whose original had to stay gets a further line saying so. The
  // lines so far are out before the flush, which may take a while.
  const auto settle = [&](bool batch) {
    flush();
    for (const auto& kept : batch ? drop.SettleBatch() : drop.Settle()) {
      line(tomeshift::ListLine(kept));
      allFiled = false;
    }
  };
  for (const auto& entry : entries) {
    // Said, but no failure: there was nothing to file.
    if (entry.folderWithoutBooks) {
      line(tomeshift::NoBooksLine(entry.path));
      continue;
    }
    if (StopRequested != 0) {
      flush();
      WriteError(u"tomeshift-file: stopped after " + tomeshift::Decimal(book) + u" of " +
                 tomeshift::Decimal(total) + u" books");
      break;
    }
    if (progress) tomeshift::console::WriteProgress(tomeshift::ProgressText(++book, total));
    const auto result = drop.File(entry.path, toMisc, deleteOriginal);
    line(tomeshift::ListLine(result));
    allFiled = allFiled && result.Complete();
    if (drop.BatchDue()) settle(true);
  }
  // Also when stopped: what was copied goes now.
  settle(false);
  journal.End(StopRequested == 0);
  flush();
  if (progress) tomeshift::console::WriteProgress(u"");
  return allFiled ? 0 : 1;
}
