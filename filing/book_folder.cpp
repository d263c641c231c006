#include "filing/book_folder.h"

#include <algorithm>
#include <unordered_map>

#include "filing/book_name.h"
#include "filing/book_source.h"
#include "platform/fs.h"

namespace tomeshift {

namespace {

using Visited = std::vector<fs::FolderIdentity>;

bool Contains(const Visited& visited, const fs::FolderIdentity& id) {
  return std::find(visited.begin(), visited.end(), id) != visited.end();
}

void CollectBooks(fs::FolderListing& listing, const std::u16string& folder, Visited& visited,
                  std::vector<std::u16string>& books) {
  fs::FolderEntry entry;
  while (listing.Next(entry)) {
    const std::u16string path = folder + listing.EntryName();
    if (!entry.isFolder) {
      if (IsBookName(path)) books.push_back(path);
      continue;
    }
    // A link would lead out of the drop, or into the library.
    if (entry.isLink) continue;
    fs::FolderListing child;
    if (!child.OpenChild(listing)) {
      // Unlistable, or too deep for the open-file limit: it shows as not filed.
      books.push_back(path);
      continue;
    }
    if (Contains(visited, child.Identity())) continue;
    visited.push_back(child.Identity());
    CollectBooks(child, path + fs::Separator(), visited, books);
  }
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

std::vector<std::u16string> BooksOfDroppedItem(const std::u16string& item,
                                               const std::u16string& libraryRoot) {
  return BooksOfDroppedItem(item, libraryRoot, fs::KindOf(item) == fs::EntryKind::Folder);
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
    if (!items[i].empty() && !fs::IsSeparator(items[i].back()))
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

std::vector<std::u16string> BooksOfDroppedItem(const std::u16string& item,
                                               const std::u16string& libraryRoot, bool isFolder) {
  if (!isFolder) return {item};
  const std::u16string folder = fs::WithTrailingSeparator(item);
  fs::FolderListing root;
  // Only names and kinds count here.
  root.LeaveOutSizes();
  if (!root.OpenRoot(folder)) return {item};

  // Every folder met is marked, so none is walked twice; the library is
  // marked before the walk starts.
  Visited visited{root.Identity()};
  fs::FolderListing library;
  if (!libraryRoot.empty() && library.OpenRoot(libraryRoot)) {
    // Its books are filed already: dropped again they would be doubled.
    if (IsInFolder(root, library.Identity())) return {item};
    visited.push_back(library.Identity());
  }
  std::vector<std::u16string> books;
  CollectBooks(root, folder, visited, books);
  std::sort(books.begin(), books.end());
  return books;
}

}  // namespace tomeshift
