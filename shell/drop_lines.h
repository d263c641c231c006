// What the window and tomeshift-file share about a drop: its items turned
// into books, and the texts shown for it.
#pragma once

#include <string>
#include <vector>

namespace tomeshift {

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
// "Файл 3 из 10"
std::u16string ProgressText(int book, int total);

}  // namespace tomeshift
