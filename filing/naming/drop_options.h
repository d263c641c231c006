// What a drop is asked to do, and the shared folder its copies may go to.
#pragma once

#include <string>

namespace tomeshift {

inline const std::u16string kMiscFolderName = u"_Разное";

// What a drop does besides renaming its books in place.
struct DropOptions {
  // Copies go into kMiscFolderName rather than the author's folder.
  bool copyToMisc = false;
  // Each original goes once its whole copy is in the library.
  bool deleteOriginal = false;
};

}  // namespace tomeshift
