#include "filing/book_folder.h"

#include <algorithm>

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
  if (fs::KindOf(item) != fs::EntryKind::Folder) return {item};
  const std::u16string folder = fs::WithTrailingSeparator(item);
  fs::FolderListing root;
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
