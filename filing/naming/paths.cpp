/*
 * Splits paths as plain strings by scanning back from the end, so folder plus name always gives
 * the whole path again.
 */
#include "filing/naming/paths.h"

#include "platform/fs.h"

namespace tomeshift {

std::u16string FolderOfPath(const std::u16string& path) {
  for (std::size_t i = path.size(); i > 0; --i)
    if (fs::IsSeparator(path[i - 1])) return path.substr(0, i);
  return {};
}

std::u16string NameOfPath(const std::u16string& path) {
  return path.substr(FolderOfPath(path).size());
}

std::u16string ExtensionOfPath(const std::u16string& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char16_t c = path[i - 1];
    // A dot in a folder's name is no extension: "/a.b/c" gives an empty one.
    if (fs::IsSeparator(c)) break;
    if (c == u'.') return path.substr(i);
  }
  return {};
}

bool EndsWithSeparator(const std::u16string& path) {
  return !path.empty() && fs::IsSeparator(path.back());
}

std::vector<std::u16string> PathsDownTo(const std::u16string& path) {
  std::vector<std::u16string> paths;
  // Starting at 1 leaves out the empty path before a leading separator; "/a/" gives "/a", then
  // "/a/".
  for (std::size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || fs::IsSeparator(path[i])) paths.push_back(path.substr(0, i));
  return paths;
}

}  // namespace tomeshift
