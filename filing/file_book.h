// Files one dropped book: renames it in place, copies it into the library and,
// when asked, deletes the renamed original.
#pragma once

#include <string>

namespace tomeshift {

struct FilingResult {
  // Where the book lies now in its own folder (renamed, numbered, or the
  // dropped path when it could not be renamed).
  std::u16string Path;
  // Whether a whole copy of the book is in the library.
  bool Filed = false;
  // Short reason, in Russian, when it was not filed.
  std::u16string Reason;
  // Where the library copy lies when Filed.
  std::u16string CopyPath;
};

inline const std::u16string kMiscFolderName = u"_Разное";

FilingResult FileBook(const std::u16string& droppedPath, const std::u16string& libraryRoot,
                      bool copyToMisc, bool deleteOriginal);

// The line the window's list shows for one filed item.
std::u16string ListLine(const FilingResult& result);

}  // namespace tomeshift
