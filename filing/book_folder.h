// What a dropped item stands for: a file is itself; a folder stands for the
// books below it.
#pragma once

#include <string>
#include <vector>

namespace tomeshift {

// Whether the name ends with ".fb2", ".fb2.zip" or ".fbz", in any letter case.
bool IsBookName(const std::u16string& path);

// A folder: every book file below it at any depth, sorted by path; links to
// folders are followed once at most, and the library is never walked. Any
// other item: the item itself.
std::vector<std::u16string> BooksOfDroppedItem(const std::u16string& item,
                                               const std::u16string& libraryRoot);

}  // namespace tomeshift
