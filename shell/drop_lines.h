// What the window and tomeshift-file share about a drop: its items turned
// into books, and the texts shown for it.
#pragma once

#include <string>
#include <vector>

namespace tomeshift {

struct FilingResult;

struct DropEntry {
  std::u16string path;
  // A dropped folder that holds no books: listed, not filed.
  bool folderWithoutBooks = false;
};

// The books of the dropped items in drop order, a folder standing for the
// books below it; a folder without any stays as one entry of its own.
std::vector<DropEntry> EntriesOfDrop(const std::vector<std::u16string>& items,
                                     const std::u16string& libraryRoot);
int BookCount(const std::vector<DropEntry>& entries);
// The paths of the books among the entries, in their order.
std::vector<std::u16string> BookPaths(const std::vector<DropEntry>& entries);

// "<folder>  [книг нет]"
std::u16string NoBooksLine(const std::u16string& folder);
// What became of the book, for its line's tooltip: where its library copy
// is and how it got there, and what became of its original; or why it is
// not in the library.
std::u16string FateText(const FilingResult& result);
// The tooltip of a folder's line that holds no books.
std::u16string NoBooksFateText(const std::u16string& folder);
// "Файл 3 из 10"
std::u16string ProgressText(int book, int total);

}  // namespace tomeshift
