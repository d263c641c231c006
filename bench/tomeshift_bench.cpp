// tomeshift-bench: the census and the header reader as the window runs them,
// without a window, for timing against the system's own tools.
//   tomeshift-bench census DIR      prints the status line, file count and bytes
//   tomeshift-bench headers PATH... reads each book's header; --print lists them
//   tomeshift-bench journal STATE LIBRARY [--delete-original] PATH...
//       files the books as tomeshift-file does, journalled into STATE: the
//       time spent in the journal's calls next to the whole filing's
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "census/census.h"
#include "filing/book/book_header.h"
#include "filing/drop/drop.h"
#include "filing/drop/filing_result.h"
#include "filing/journal/drop_journal.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "testing/header_at_path.h"

namespace {

using tomeshift::Decimal;
using tomeshift::console::WriteError;
using tomeshift::console::WriteOut;

int Usage() {
  WriteError(
      u"usage: tomeshift-bench census DIR\n       tomeshift-bench headers [--print] PATH...\n"
      u"       tomeshift-bench journal STATE LIBRARY [--delete-original] PATH...");
  return 2;
}

// Files the books with their journal; the nanoseconds it took, and the
// nanoseconds spent in the journal's calls.
std::int64_t FileJournalled(const std::u16string& state, const std::u16string& library,
                            bool deleteOriginal, const std::vector<std::u16string>& books,
                            std::int64_t& journalled) {
  namespace fs = tomeshift::fs;
  const std::int64_t start = fs::Now();
  tomeshift::DropJournal journal;
  // Without its journal the figure would be of another drop.
  if (!journal.Start(state, library, {.deleteOriginal = deleteOriginal})) {
    std::fprintf(stderr, "tomeshift-bench: no journal could be started\n");
    std::exit(1);
  }
  struct Ignore : tomeshift::DropSink {
    void Line(const tomeshift::DropLine&) override {}
  } sink;
  const std::atomic<bool> stop{false};
  tomeshift::FileDrop(books, library, {.deleteOriginal = deleteOriginal}, sink, stop,
                      tomeshift::DropTuning::ForThisHost(), &journal);
  journal.End(true);
  journalled = journal.TimeSpent();
  return fs::Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = tomeshift::fs;
  std::vector<std::u16string> args = tomeshift::console::Arguments(argc, argv);
  if (args.empty()) return Usage();

  if (args[0] == u"census" && args.size() == 2) {
    std::u16string folder = args[1];
    if (!fs::IsAbsolutePath(folder)) return Usage();
    // The window's path: CensusStatusLine does exactly this, less the exact total.
    const tomeshift::LibrarySize size = tomeshift::CountLibrary(folder);
    WriteOut(tomeshift::FormatStatusLine(size.files, size.bytes));
    WriteOut(u"files " + Decimal(size.files) + u" bytes " + Decimal(size.bytes));
    return 0;
  }

  if (args[0] == u"headers") {
    std::size_t first = 1;
    const bool print = args.size() > 1 && args[1] == u"--print";
    if (print) ++first;
    std::int64_t found = 0, units = 0;
    for (std::size_t i = first; i < args.size(); ++i) {
      const tomeshift::BookHeader h = tomeshift::testing::ReadHeaderAt(args[i]);
      if (h.title != u"notitle") ++found;
      // Keeps the work observable, so none of it can be skipped.
      units += static_cast<std::int64_t>(h.firstName.size() + h.lastName.size() + h.title.size());
      if (print) WriteOut(args[i] + u"\t" + h.lastName + u"\t" + h.firstName + u"\t" + h.title);
    }
    WriteOut(u"books " + Decimal(static_cast<std::int64_t>(args.size() - first)) + u" titled " +
             Decimal(found) + u" units " + Decimal(units));
    return 0;
  }
  if (args[0] == u"journal" && args.size() >= 4) {
    const std::u16string state = fs::WithTrailingSeparator(args[1]);
    const std::u16string library = fs::WithTrailingSeparator(args[2]);
    std::size_t first = 3;
    const bool deleteOriginal = args[first] == u"--delete-original";
    if (deleteOriginal) ++first;
    const std::vector<std::u16string> books(args.begin() + static_cast<std::ptrdiff_t>(first),
                                            args.end());
    std::int64_t journal = 0;
    const std::int64_t filing = FileJournalled(state, library, deleteOriginal, books, journal);
    WriteOut(u"books " + Decimal(static_cast<std::int64_t>(books.size())) + u" filing_ns " +
             Decimal(filing) + u" journal_ns " + Decimal(journal));
    return 0;
  }
  return Usage();
}
