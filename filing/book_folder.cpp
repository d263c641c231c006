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
    fs::FolderListing child;
    if (!child.OpenChild(listing) || Contains(visited, child.Identity())) continue;
    visited.push_back(child.Identity());
    CollectBooks(child, path + fs::Separator(), visited, books);
  }
}

}  // namespace

bool IsBookName(const std::u16string& path) {
  if (IsZippedBook(path)) return true;
  if (path.size() < 4) return false;
  std::u16string end = path.substr(path.size() - 4);
  for (char16_t& c : end)
    if (c >= u'A' && c <= u'Z') c = c - u'A' + u'a';
  return end == u".fb2";
}

std::vector<std::u16string> BooksOfDroppedItem(const std::u16string& item,
                                               const std::u16string& libraryRoot) {
  if (fs::KindOf(item) != fs::EntryKind::Folder) return {item};
  std::u16string folder = item;
  if (!fs::IsSeparator(folder.back())) folder += fs::Separator();
  fs::FolderListing root;
  if (!root.OpenRoot(folder)) return {};

  // Every folder met is marked, so none is walked twice; the library is
  // marked before the walk starts.
  Visited visited{root.Identity()};
  fs::FolderListing library;
  if (!libraryRoot.empty() && library.OpenRoot(libraryRoot)) {
    if (library.Identity() == root.Identity()) return {};
    visited.push_back(library.Identity());
  }
  std::vector<std::u16string> books;
  CollectBooks(root, folder, visited, books);
  std::sort(books.begin(), books.end());
  return books;
}

}  // namespace tomeshift
