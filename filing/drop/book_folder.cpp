#include "filing/drop/book_folder.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>

#include "filing/book/book_source.h"
#include "filing/drop/name_arena.h"
#include "filing/naming/paths.h"
#include "platform/fs.h"

namespace tomeshift {

namespace {

using Visited = std::vector<fs::FolderIdentity>;

bool Contains(const Visited& visited, const fs::FolderIdentity& id) {
  return std::find(visited.begin(), visited.end(), id) != visited.end();
}

// One folder's entries that the walk goes on with, in the order the
// books' paths sort in: a folder's name sorts as if followed by its
// separator. The names lie end to end in one string: a folder of a hundred
// thousand books costs their names and 16 bytes each.
class Entries {
 public:
  void Add(const std::u16string& name, bool isFolder) {
    const std::size_t length = name.size() + (isFolder ? 1 : 0);
    const NameArena::Place at = isFolder ? names_.Add(name + fs::Separator()) : names_.Add(name);
    spans_.push_back({at, static_cast<std::uint32_t>(length), isFolder});
  }
  void Sort() {
    std::sort(spans_.begin(), spans_.end(),
              [this](const Span& a, const Span& b) { return Key(a) < Key(b); });
  }
  std::size_t Size() const { return spans_.size(); }
  std::u16string_view Key(std::size_t i) const { return Key(spans_[i]); }
  bool IsFolder(std::size_t i) const { return spans_[i].isFolder; }

 private:
  struct Span {
    NameArena::Place at;
    std::uint32_t length;
    bool isFolder;
  };
  std::u16string_view Key(const Span& span) const { return names_.At(span.at, span.length); }
  NameArena names_;
  std::deque<Span> spans_;
};

// Walks the open folder and every folder below it, handing each book on as
// it is reached; false when the walk was told to stop. The listing is read
// whole and closed before any book is handed on, so renames meanwhile
// cannot be met, and only one folder is held open at a time.
bool WalkOpenFolder(std::unique_ptr<fs::FolderListing> listing, const std::u16string& folder,
                    Visited& visited, const std::function<bool(std::u16string)>& take) {
  Entries entries;
  fs::FolderEntry entry;
  while (listing->Next(entry)) {
    // A link would lead out of the drop, or into the library.
    if (entry.isFolder && entry.isLink) continue;
    const std::u16string name = listing->EntryName();
    if (entry.isFolder || IsBookName(name)) entries.Add(name, entry.isFolder);
  }
  listing.reset();
  entries.Sort();
  for (std::size_t i = 0; i < entries.Size(); ++i) {
    std::u16string path = folder;
    path += entries.Key(i);
    if (!entries.IsFolder(i)) {
      if (!take(std::move(path))) return false;
      continue;
    }
    auto child = std::make_unique<fs::FolderListing>();
    child->LeaveOutSizes();
    if (!child->OpenRoot(path)) {
      // Unlistable: it shows as not filed.
      if (!take(fs::WithoutTrailingSeparator(path))) return false;
      continue;
    }
    if (Contains(visited, child->Identity())) continue;
    visited.push_back(child->Identity());
    if (!WalkOpenFolder(std::move(child), path, visited, take)) return false;
  }
  return true;
}

// Folders above a library this deep are not looked at.
constexpr int kMaxLevelsUp = 256;

bool IsInFolder(const fs::FolderListing& folder, const fs::FolderIdentity& outer) {
  fs::FolderListing levels[2];
  const fs::FolderListing* at = &folder;
  for (int up = 0; up < kMaxLevelsUp; ++up) {
    const fs::FolderIdentity id = at->Identity();
    if (id == outer) return true;
    fs::FolderListing& parent = levels[up % 2];
    if (!parent.OpenParent(*at) || parent.Identity() == id) return false;
    at = &parent;
  }
  return false;
}

}  // namespace

bool IsInLibrary(const std::u16string& folder, const std::u16string& libraryRoot) {
  fs::FolderListing listing, library;
  return !libraryRoot.empty() && listing.OpenRoot(folder) && library.OpenRoot(libraryRoot) &&
         IsInFolder(listing, library.Identity());
}

std::vector<bool> FoldersAmong(const std::vector<std::u16string>& items) {
  // Items of one folder from this many on are told from its listing.
  constexpr std::size_t kListFrom = 16;
  // A listing is given up when it runs this much longer than its items:
  // asking each would cost less.
  constexpr std::size_t kEntriesPerItem = 32;
  std::vector<bool> folders(items.size(), false);
  std::vector<bool> told(items.size(), false);
  std::unordered_map<std::u16string, std::vector<std::size_t>> byFolder;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!items[i].empty() && !EndsWithSeparator(items[i]))
      byFolder[FolderOfPath(items[i])].push_back(i);
  for (const auto& [folder, indices] : byFolder) {
    if (indices.size() < kListFrom || folder.empty()) continue;
    std::unordered_map<std::u16string, std::size_t> wanted;
    for (const std::size_t i : indices) wanted.emplace(items[i].substr(folder.size()), i);
    fs::FolderListing listing;
    listing.LeaveOutSizes();
    if (!listing.OpenRoot(folder)) continue;
    fs::FolderEntry entry;
    std::size_t left = wanted.size(), seen = 0;
    while (left > 0 && seen++ < kEntriesPerItem * indices.size() && listing.Next(entry)) {
      const auto it = wanted.find(listing.EntryName());
      if (it == wanted.end()) continue;
      folders[it->second] = entry.isFolder;
      told[it->second] = true;
      --left;
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!told[i]) folders[i] = fs::KindOf(items[i]) == fs::EntryKind::Folder;
  return folders;
}

bool WalkDroppedItem(const std::u16string& item, const std::u16string& libraryRoot, bool isFolder,
                     const std::function<bool(std::u16string)>& take) {
  if (!isFolder) return take(item);
  const std::u16string folder = fs::WithTrailingSeparator(item);
  auto root = std::make_unique<fs::FolderListing>();
  // Only names and kinds count here.
  root->LeaveOutSizes();
  if (!root->OpenRoot(folder)) return take(item);

  // Every folder met is marked, so none is walked twice; the library is
  // marked before the walk starts.
  Visited visited{root->Identity()};
  fs::FolderListing library;
  if (!libraryRoot.empty() && library.OpenRoot(libraryRoot)) {
    // Its books are filed already: dropped again they would be doubled.
    if (IsInFolder(*root, library.Identity())) return take(item);
    visited.push_back(library.Identity());
  }
  return WalkOpenFolder(std::move(root), folder, visited, take);
}

}  // namespace tomeshift
