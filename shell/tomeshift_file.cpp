// tomeshift-file: files books from the command line exactly as a drop on the
// window would, or prints the library's status line.
#include <string>
#include <vector>

#include "census/census.h"
#include "filing/book_folder.h"
#include "filing/file_book.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "settings/library_settings.h"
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

std::u16string Decimal(std::size_t n) {
  std::u16string s;
  for (char c : std::to_string(n)) s += static_cast<char16_t>(c);
  return s;
}

int Usage(const std::u16string& problem) {
  if (!problem.empty()) WriteError(u"tomeshift-file: " + problem);
  WriteError(kUsage);
  return kUsageError;
}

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
    if (!fs::IsSeparator(library.back())) library += fs::Separator();
  } else {
    library = tomeshift::LoadLibraryRoot();
  }

  if (census) {
    WriteOut(tomeshift::CensusStatusLine(library));
    return 0;
  }
  std::vector<std::u16string> books;
  for (const auto& path : paths)
    for (auto& book : tomeshift::BooksOfDroppedItem(path, library)) books.push_back(std::move(book));

  const bool progress = books.size() > 1 && tomeshift::console::ErrorIsTerminal();
  bool allFiled = true;
  for (std::size_t i = 0; i < books.size(); ++i) {
    if (progress)
      tomeshift::console::WriteProgress(u"Файл " + Decimal(i + 1) + u" из " + Decimal(books.size()));
    const auto result = tomeshift::FileBook(books[i], library, toMisc, deleteOriginal);
    WriteOut(tomeshift::ListLine(result));
    allFiled = allFiled && result.Complete();
  }
  if (progress) tomeshift::console::WriteProgress(u"");
  return allFiled ? 0 : 1;
}
