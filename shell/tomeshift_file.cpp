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
#include "platform/utf8.h"
#include "settings/library_settings.h"
#include "shell/command_line.h"
#include "shell/drop_lines.h"
#include "shell/version.h"

namespace {

using tomeshift::console::WriteError;
using tomeshift::console::WriteOut;

constexpr int kUsageError = 2;

volatile std::sig_atomic_t StopRequested = 0;

void RequestStop(int) { StopRequested = 1; }

int Usage(const std::u16string& problem) {
  WriteError(u"tomeshift-file: " + problem);
  WriteError(tomeshift::kFileUsage);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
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
  if (options.undo || options.listDrops) {
    WriteError(u"tomeshift-file: " + std::u16string(options.undo ? u"--undo" : u"--drops") +
               u" is not built yet");
    return kUsageError;
  }
  const std::u16string library =
      options.library.empty() ? tomeshift::LoadLibraryRoot() : options.library;
  const std::vector<std::u16string>& paths = options.paths;
  const bool toMisc = options.toMisc, deleteOriginal = options.deleteOriginal;

  if (options.census) {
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
  tomeshift::DropFiling drop(library);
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
  flush();
  if (progress) tomeshift::console::WriteProgress(u"");
  return allFiled ? 0 : 1;
}
