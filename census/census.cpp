#include "census/census.h"

#include <algorithm>
#include <charconv>
#include <limits>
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

// Never set: a census that nothing stops.
const std::atomic<bool> kNoStop{false};

// false when stop ended it early.
bool CountListing(fs::FolderListing& listing, AncestorList& ancestors, LibrarySize& size,
                  const std::atomic<bool>& stop) {
  fs::FolderEntry entry;
  while (listing.Next(entry)) {
    if (stop.load(std::memory_order_relaxed)) return false;
    if (entry.isFolder) {
      fs::FolderListing child;
      if (!child.OpenChild(listing)) continue;
      const auto id = child.Identity();
      if (IsOnPath(ancestors, id)) continue;
      ancestors.push_back(id);
      const bool whole = CountListing(child, ancestors, size, stop);
      ancestors.pop_back();
      if (!whole) return false;
    } else if (entry.size != 0) {
      // An empty file is no book: a name claimed by a filing that a crash
      // cut short.
      ++size.files;
      if (entry.size > 0) size.bytes += entry.size;
    }
  }
  return true;
}

}  // namespace

namespace {

LibraryState CountFolder(std::u16string folder, LibrarySize& size, const std::atomic<bool>& stop,
                         bool& whole) {
  whole = true;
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
  whole = CountListing(root, ancestors, size, stop);
  return LibraryState::Present;
}

}  // namespace

LibrarySize CountLibrary(std::u16string folder) {
  LibrarySize size;
  bool whole = true;
  CountFolder(std::move(folder), size, kNoStop, whole);
  return size;
}

LibraryCensus TakeCensus(const std::u16string& libraryRoot) {
  LibraryCensus census;
  bool whole = true;
  census.state = CountFolder(LibraryFolder(libraryRoot), census.size, kNoStop, whole);
  return census;
}

std::optional<LibraryCensus> TakeCensus(const std::u16string& libraryRoot,
                                        const std::atomic<bool>& stop) {
  LibraryCensus census;
  bool whole = true;
  census.state = CountFolder(LibraryFolder(libraryRoot), census.size, stop, whole);
  if (!whole) return std::nullopt;
  return census;
}

LibraryCensus AdjustedCensus(LibraryCensus census, std::int64_t files, std::int64_t bytes) {
  // A drop creates a missing library with its first copy.
  if (census.state == LibraryState::Missing && files > 0) {
    census.state = LibraryState::Present;
    census.size = {};
  }
  if (census.state != LibraryState::Present) return census;
  const std::int64_t count = std::clamp<std::int64_t>(census.size.files + files, 0,
                                                      std::numeric_limits<std::int32_t>::max());
  census.size.files = static_cast<std::int32_t>(count);
  census.size.bytes = std::max<std::int64_t>(census.size.bytes + bytes, 0);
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
