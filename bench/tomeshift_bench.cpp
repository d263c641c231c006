// tomeshift-bench: the census and the header reader as the window runs them,
// without a window, for timing against the system's own tools.
//   tomeshift-bench census DIR      prints the status line, file count and bytes
//   tomeshift-bench headers PATH... reads each book's header; --print lists them
#include <cstdint>
#include <string>
#include <vector>

#include "census/census.h"
#include "filing/book_header.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace {

using tomeshift::Decimal;
using tomeshift::console::WriteError;
using tomeshift::console::WriteOut;

int Usage() {
  WriteError(
      u"usage: tomeshift-bench census DIR\n       tomeshift-bench headers [--print] PATH...");
  return 2;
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
      const tomeshift::BookHeader h = tomeshift::ReadBookHeader(args[i]);
      if (h.title != u"notitle") ++found;
      // Keeps the work observable, so none of it can be skipped.
      units += static_cast<std::int64_t>(h.firstName.size() + h.lastName.size() + h.title.size());
      if (print) WriteOut(args[i] + u"\t" + h.lastName + u"\t" + h.firstName + u"\t" + h.title);
    }
    WriteOut(u"books " + Decimal(static_cast<std::int64_t>(args.size() - first)) + u" titled " +
             Decimal(found) + u" units " + Decimal(units));
    return 0;
  }
  return Usage();
}
