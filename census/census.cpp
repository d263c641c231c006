#include "census/census.h"

#include <charconv>
#include <vector>

#include "platform/fs.h"
#include "platform/utf8.h"

namespace tomeshift {

namespace {

// Folders on the current path of the walk: a link back to one of them would
// loop for ever.
using AncestorList = std::vector<fs::FolderIdentity>;

bool IsOnPath(const AncestorList& ancestors, const fs::FolderIdentity& id) {
  for (const auto& a : ancestors)
    if (a == id) return true;
  return false;
}

void CountListing(fs::FolderListing& listing, AncestorList& ancestors, LibrarySize& size) {
  fs::FolderEntry entry;
  while (listing.Next(entry)) {
    if (entry.isFolder) {
      fs::FolderListing child;
      if (!child.OpenChild(listing)) continue;
      const auto id = child.Identity();
      if (IsOnPath(ancestors, id)) continue;
      ancestors.push_back(id);
      CountListing(child, ancestors, size);
      ancestors.pop_back();
    } else if (entry.size != 0) {
      // An empty file is no book: a name claimed by a filing that a crash
      // cut short.
      ++size.files;
      if (entry.size > 0) size.bytes += entry.size;
    }
  }
}

}  // namespace

namespace {

LibraryState CountFolder(std::u16string folder, LibrarySize& size) {
  // An empty or relative folder would count wherever the process stands.
  if (folder.empty() || !fs::IsAbsolutePath(folder)) return LibraryState::Missing;
  folder = fs::WithTrailingSeparator(std::move(folder));
  fs::FolderListing root;
  if (!root.OpenRoot(folder)) {
    switch (fs::KindOf(fs::WithoutTrailingSeparator(folder))) {
      case fs::EntryKind::Missing: return LibraryState::Missing;
      case fs::EntryKind::Folder: return LibraryState::Unreadable;
      default: return LibraryState::NotAFolder;
    }
  }
  AncestorList ancestors{root.Identity()};
  CountListing(root, ancestors, size);
  return LibraryState::Present;
}

}  // namespace

LibrarySize CountLibrary(std::u16string folder) {
  LibrarySize size;
  CountFolder(std::move(folder), size);
  return size;
}

LibraryCensus TakeCensus(const std::u16string& libraryRoot) {
  LibraryCensus census;
  census.state = CountFolder(LibraryFolder(libraryRoot), census.size);
  return census;
}

std::u16string LibraryFolder(const std::u16string& libraryRoot) {
  return libraryRoot.empty() ? std::u16string() : libraryRoot.substr(0, libraryRoot.size() - 1);
}

std::u16string FormatStatusLine(std::int32_t fileCount, std::int64_t byteTotal) {
  // Single precision on purpose: the figure users know is rounded this way.
  const float megabytes = static_cast<float>(byteTotal) / 1048576.0f;
  // to_chars, unlike printf, never looks at the user's locale.
  char figure[64];
  const auto end = std::to_chars(figure, figure + sizeof figure, static_cast<double>(megabytes),
                                 std::chars_format::fixed, 2)
                       .ptr;
  std::u16string line = u"Книг - " + Decimal(fileCount) + u"    ";
  for (const char* p = figure; p != end; ++p) line += static_cast<char16_t>(*p);
  line += u" Mb";
  return line;
}

std::u16string StatusLine(const LibraryCensus& census) {
  // Short enough for the status text's room beside the path label.
  switch (census.state) {
    case LibraryState::Present: break;
    case LibraryState::Missing: return u"Нет папки библиотеки";
    case LibraryState::NotAFolder: return u"Библиотека - не папка";
    case LibraryState::Unreadable: return u"Библиотека не читается";
  }
  return FormatStatusLine(census.size.files, census.size.bytes);
}

std::u16string CensusStatusLine(const std::u16string& libraryRoot) {
  return StatusLine(TakeCensus(libraryRoot));
}

}  // namespace tomeshift
