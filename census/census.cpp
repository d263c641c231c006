#include "census/census.h"

#include <charconv>
#include <vector>

#include "platform/fs.h"

namespace tomeshift {

std::int32_t FileCount = 0;

namespace {

// Folders on the current path of the walk: a link back to one of them would
// loop for ever.
using AncestorList = std::vector<fs::FolderIdentity>;

bool IsOnPath(const AncestorList& ancestors, const fs::FolderIdentity& id) {
  for (const auto& a : ancestors)
    if (a == id) return true;
  return false;
}

std::int64_t CountListing(fs::FolderListing& listing, AncestorList& ancestors) {
  std::int64_t total = 0;
  fs::FolderEntry entry;
  while (listing.Next(entry)) {
    if (entry.isFolder) {
      fs::FolderListing child;
      if (!child.OpenChild(listing)) continue;
      const auto id = child.Identity();
      if (IsOnPath(ancestors, id)) continue;
      ancestors.push_back(id);
      total += CountListing(child, ancestors);
      ancestors.pop_back();
    } else if (entry.size != 0) {
      // An empty file is no book: a name claimed by a filing that a crash
      // cut short.
      ++FileCount;
      if (entry.size > 0) total += entry.size;
    }
  }
  return total;
}

}  // namespace

std::int64_t CountLibrary(std::u16string folder, std::int32_t /*depth*/) {
  // An empty or relative folder would count wherever the process stands.
  if (folder.empty() || !fs::IsAbsolutePath(folder)) return 0;
  if (!fs::IsSeparator(folder.back())) folder += fs::Separator();
  fs::FolderListing root;
  if (!root.OpenRoot(folder)) return 0;
  AncestorList ancestors{root.Identity()};
  return CountListing(root, ancestors);
}

std::u16string FormatStatusLine(std::int32_t fileCount, std::int64_t byteTotal) {
  // Single precision on purpose: the figure users know is rounded this way.
  const float megabytes = static_cast<float>(byteTotal) / 1048576.0f;
  // to_chars, unlike printf, never looks at the user's locale.
  char figure[64];
  const auto end = std::to_chars(figure, figure + sizeof figure, static_cast<double>(megabytes),
                                 std::chars_format::fixed, 2)
                       .ptr;
  std::u16string line = u"Книг - ";
  for (char c : std::to_string(fileCount)) line += static_cast<char16_t>(c);
  line += u"    ";
  for (const char* p = figure; p != end; ++p) line += static_cast<char16_t>(*p);
  line += u" Mb";
  return line;
}

std::u16string CensusStatusLine(const std::u16string& libraryRoot) {
  FileCount = 0;
  const std::u16string folder =
      libraryRoot.empty() ? std::u16string() : libraryRoot.substr(0, libraryRoot.size() - 1);
  const std::int64_t total = CountLibrary(folder, 1);
  return FormatStatusLine(FileCount, total);
}

std::u16string PathLabelText(const std::u16string& libraryRoot) {
  return u"Путь к блиотеке: " +
         (libraryRoot.empty() ? std::u16string() : libraryRoot.substr(0, libraryRoot.size() - 1));
}

}  // namespace tomeshift
