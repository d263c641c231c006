// What a dropped item stands for: a file is itself; a folder stands for the
// books below it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tomeshift {

// Hands the books of one dropped item to take as the walk reaches them: a
// folder stands for every book file below it at any depth, sorted by path,
// the first of a large tree handed on before the tree is listed. Links to
// folders below it are not followed, and the library is never walked, nor
// a folder inside it. Any other item stands for itself. A folder that could
// not be walked (it cannot be listed, or the walk ran out of open files, or
// it is or lies in the library) stands for itself, so that filing it gives
// a marked line. take is told too whether the book's path is a link to a
// file; it returns false to end the walk, and so does this. listedWhole, if
// given, is told once every folder of the walk is listed (before the books
// of the last are handed on) whether links to files were among the books.
using TakeBook = std::function<bool(std::u16string path, bool isLink)>;
using ListedWhole = std::function<void(bool fileLinks)>;
[[nodiscard]] bool WalkDroppedItem(const std::u16string& item, const std::u16string& libraryRoot,
                                   bool isFolder, const TakeBook& take,
                                   const ListedWhole& listedWhole = {});
// Which of the items are folders (links followed). Many items of one folder
// are told from one listing of it, not each asked on its own.
std::vector<bool> FoldersAmong(const std::vector<std::u16string>& items);

// Whether the folder is the library or lies inside it, through links too.
bool IsInLibrary(const std::u16string& folder, const std::u16string& libraryRoot);

}  // namespace tomeshift
