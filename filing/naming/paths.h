// Paths as strings: their folder, name and extension, cut at this host's
// separators (fs::IsSeparator). Nothing here touches a file.
#pragma once

#include <string>
#include <vector>

namespace tomeshift {

// Up to and with the last separator; empty when there is none.
std::u16string FolderOfPath(const std::u16string& path);
// After the last separator; the whole path when there is none.
std::u16string NameOfPath(const std::u16string& path);
// After the name's last dot, without it; empty when the name has no dot.
std::u16string ExtensionOfPath(const std::u16string& path);
// Whether the path ends with a separator, as a folder handed to the core does.
bool EndsWithSeparator(const std::u16string& path);
// The path cut before each separator but a leading one, then the whole path:
// each folder from the top down to it ("/a/b" gives "/a", "/a/b").
std::vector<std::u16string> PathsDownTo(const std::u16string& path);

}  // namespace tomeshift
