#include "platform/tests/links.h"

#include "platform/win32/win32.h"

namespace tomeshift::testing {

using win32::Wide;

bool MakeHardLink(const std::u16string& target, const std::u16string& link) {
  return ::CreateHardLinkW(Wide(link), Wide(target), nullptr) != 0;
}

bool MakeFolderLink(const std::u16string& target, const std::u16string& link) {
  // Without developer mode an unprivileged user cannot make one: the test is skipped then.
  const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* ALLOW_UNPRIVILEGED_CREATE */;
  if (::CreateSymbolicLinkW(Wide(link), Wide(target), flags)) return true;
  return ::CreateSymbolicLinkW(Wide(link), Wide(target), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
}

}  // namespace tomeshift::testing
