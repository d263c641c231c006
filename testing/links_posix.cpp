/*
 * Makes and removes links through the standard library, whose error codes become the bool results,
 * so a test can skip where the host refuses. A folder link here is a symbolic link.
 */
#include "testing/links.h"

#include <filesystem>
#include <system_error>

#include "testing/test_support.h"

namespace tomeshift::testing {

bool MakeHardLink(const std::u16string& target, const std::u16string& link) {
  std::error_code error;
  std::filesystem::create_hard_link(ToFsPath(target), ToFsPath(link), error);
  return !error;
}

bool MakeFolderLink(const std::u16string& target, const std::u16string& link) {
  std::error_code error;
  std::filesystem::create_directory_symlink(ToFsPath(target), ToFsPath(link), error);
  return !error;
}

void RemoveFolderLink(const std::u16string& link) {
  std::error_code ignored;
  // remove does not follow a symbolic link, so the target folder and its content stay.
  std::filesystem::remove(ToFsPath(link), ignored);
}

}  // namespace tomeshift::testing
