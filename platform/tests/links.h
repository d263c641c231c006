// Links made the host's own way, for the tests that need them.
#pragma once

#include <string>

namespace tomeshift::testing {

// False where the host or its file system cannot make one.
bool MakeHardLink(const std::u16string& target, const std::u16string& link);
bool MakeFolderLink(const std::u16string& target, const std::u16string& link);

}  // namespace tomeshift::testing
