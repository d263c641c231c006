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
// separator. As read, the names lie end to end in blocks, 16 bytes more
// each; once sorted, they are laid out again in their order, each as the
// part it does not share with the one before it, and every block the walk
// has passed is freed: a folder of a hundred thousand books is held whole
// only until it is sorted.
class Entries {
 public:
  void Add(const std::u16string& name, bool isFolder, bool isLink) {
    const std::size_t length = name.size() + (isFolder ? 1 : 0);
    const NameArena::Place at = isFolder ? names_.Add(name + fs::Separator()) : names_.Add(name);
    spans_.push_back({at, static_cast<std::uint32_t>(length), isFolder, isLink});
    folders_ += isFolder ? 1 : 0;
    fileLinks_ = fileLinks_ || (isLink && !isFolder);
  }
  std::size_t Folders() const { return folders_; }
  bool FileLinks() const { return fileLinks_; }
  void Sort() {
    std::sort(spans_.begin(), spans_.end(),
              [this](const Span& a, const Span& b) { return Key(a) < Key(b); });
    std::u16string_view before;
    for (const Span& span : spans_) {
      const std::u16string_view key = Key(span);
      std::size_t shared = 0;
      const std::size_t most = std::min({before.size(), key.size(), kMostShared});
      while (shared < most && before[shared] == key[shared]) ++shared;
      Put(shared | (span.isFolder ? kFolder : 0) | (span.isLink ? kLink : 0), key.substr(shared));
      before = key;
    }
    spans_ = {};
    names_ = {};
  }
  // The next entry in their order, its key (the name, a folder's with its
  // separator); false after the last.
  bool Next(std::u16string& key, bool& isFolder, bool& isLink) {
    while (!sorted_.empty() && read_ == sorted_.front().used) {
      sorted_.pop_front();
      read_ = 0;
    }
    if (sorted_.empty()) return false;
    const char16_t* at = sorted_.front().text.get() + read_;
    const std::size_t head = at[0], rest = at[1];
    isFolder = (head & kFolder) != 0;
    isLink = (head & kLink) != 0;
    key_.resize(head & kMostShared);
    key_.append(at + 2, rest);
    key = key_;
    read_ += 2 + rest;
    return true;
  }

 private:
  struct Span {
    NameArena::Place at;
    std::uint32_t length;
    bool isFolder, isLink;
  };
  struct Block {
    std::unique_ptr<char16_t[]> text;
    std::size_t size = 0, used = 0;
  };
  // An entry as laid out in order: how much of the key before it it
  // shares, and its kind, in one unit; the length of the rest in the next;
  // then the rest.
  static constexpr std::size_t kMostShared = 0x3FFF, kFolder = 0x4000, kLink = 0x8000;
  static constexpr std::size_t kBlock = 16 * 1024;
  std::u16string_view Key(const Span& span) const { return names_.At(span.at, span.length); }
  void Put(std::size_t head, std::u16string_view rest) {
    const std::size_t size = 2 + rest.size();
    if (sorted_.empty() || sorted_.back().used + size > sorted_.back().size) {
      const std::size_t blockSize = std::max(kBlock, size);
      sorted_.push_back({std::make_unique<char16_t[]>(blockSize), blockSize, 0});
    }
    Block& block = sorted_.back();
    char16_t* to = block.text.get() + block.used;
    to[0] = static_cast<char16_t>(head);
    to[1] = static_cast<char16_t>(rest.size());
    std::copy(rest.begin(), rest.end(), to + 2);
    block.used += size;
  }
  NameArena names_;
  std::deque<Span> spans_;
  std::deque<Block> sorted_;
  std::size_t read_ = 0, folders_ = 0;
  bool fileLinks_ = false;
  std::u16string key_;
};

// What a walk has met so far, and what it tells once every folder below
// the dropped one is listed.
struct Walk {
  Visited visited;
  const TakeBook& take;
  const ListedWhole& listedWhole;
  // Folders met and not listed yet.
  std::size_t unlisted = 0;
  bool fileLinks = false, told = false;
  void Listed() {
    if (unlisted != 0 || told) return;
    told = true;
    if (listedWhole) listedWhole(fileLinks);
  }
};

// Walks the open folder and every folder below it, handing each book on as
// it is reached; false when the walk was told to stop. The listing is read
// whole and closed before any book is handed on, so renames meanwhile
// cannot be met, and only one folder is held open at a time.
bool WalkOpenFolder(std::unique_ptr<fs::FolderListing> listing, const std::u16string& folder,
                    Walk& walk) {
  Entries entries;
  fs::FolderEntry entry;
  while (listing->Next(entry)) {
    // A link would lead out of the drop, or into the library.
    if (entry.isFolder && entry.isLink) continue;
    const std::u16string name = listing->EntryName();
    if (entry.isFolder || IsBookName(name)) entries.Add(name, entry.isFolder, entry.isLink);
  }
  listing.reset();
  entries.Sort();
  walk.unlisted += entries.Folders();
  walk.fileLinks = walk.fileLinks || entries.FileLinks();
  walk.Listed();
  std::u16string key;
  bool isFolder = false, isLink = false;
  while (entries.Next(key, isFolder, isLink)) {
    std::u16string path = folder;
    path += key;
    if (!isFolder) {
      if (!walk.take(std::move(path), isLink)) return false;
      continue;
    }
    --walk.unlisted;
    auto child = std::make_unique<fs::FolderListing>();
    child->LeaveOutSizes();
    if (!child->OpenRoot(path)) {
      walk.Listed();
      // Unlistable: it shows as not filed.
      if (!walk.take(fs::WithoutTrailingSeparator(path), false)) return false;
      continue;
    }
    if (Contains(walk.visited, child->Identity())) {
      walk.Listed();
      continue;
    }
    walk.visited.push_back(child->Identity());
    if (!WalkOpenFolder(std::move(child), path, walk)) return false;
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
                     const TakeBook& take, const ListedWhole& listedWhole) {
  if (!isFolder) return take(item, false);
  const std::u16string folder = fs::WithTrailingSeparator(item);
  auto root = std::make_unique<fs::FolderListing>();
  // Only names and kinds count here.
  root->LeaveOutSizes();
  if (!root->OpenRoot(folder)) return take(item, false);

  // Every folder met is marked, so none is walked twice; the library is
  // marked before the walk starts.
  Walk walk{.visited = {root->Identity()}, .take = take, .listedWhole = listedWhole};
  fs::FolderListing library;
  if (!libraryRoot.empty() && library.OpenRoot(libraryRoot)) {
    // Its books are filed already: dropped again they would be doubled.
    if (IsInFolder(*root, library.Identity())) return take(item, false);
    walk.visited.push_back(library.Identity());
  }
  return WalkOpenFolder(std::move(root), folder, walk);
}

}  // namespace tomeshift
