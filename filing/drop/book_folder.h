// What a dropped item stands for: a file is itself; a folder stands for the
// books below it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tomeshift {

// A folder: every book file below it at any depth, sorted by path. Links to
// folders below it are not followed, and the library is never walked, nor
// a folder inside it. Any other item: the item itself. A folder that could
// not be walked (it cannot be listed, or the walk ran out of open files, or
// it is or lies in the library) stands for itself, so that filing it gives
// a marked line.
std::vector<std::u16string> BooksOfDroppedItem(const std::u16string& item,
                                               const std::u16string& libraryRoot);
// The same, whether the item is a folder told already.
std::vector<std::u16string> BooksOfDroppedItem(const std::u16string& item,
                                               const std::u16string& libraryRoot, bool isFolder);
// Hands the books of one dropped item to take, in the order above, as the
// walk reaches them: the first book of a large tree goes on before the tree
// is listed. take returns false to end the walk, and so does this.
[[nodiscard]] bool WalkDroppedItem(const std::u16string& item, const std::u16string& libraryRoot,
                                   bool isFolder, const std::function<bool(std::u16string)>& take);
// Which of the items are folders (links followed). Many items of one folder
// are told from one listing of it, not each asked on its own.
std::vector<bool> FoldersAmong(const std::vector<std::u16string>& items);

// Whether the folder is the library or lies inside it, through links too.
bool IsInLibrary(const std::u16string& folder, const std::u16string& libraryRoot);

}  // namespace tomeshift
