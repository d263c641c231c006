#include "filing/drop/drop.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "filing/book/book_source.h"
#include "filing/book/book_whole.h"
#include "filing/drop/book_folder.h"
#include "filing/drop/book_steps.h"
#include "filing/drop/drop_internal.h"
#include "filing/drop/drop_pipeline.h"
#include "filing/drop/name_arena.h"
#include "filing/naming/paths.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace tomeshift {

DropTuning DropTuning::ForThisHost() {
  DropTuning tuning;
  // Where a file held open stands in others' way, no book is held open
  // ahead of its copy, and no copy beside a flush.
  if (!fs::OpenFilesHinderNobody()) {
    tuning.readAhead = 0;
    tuning.flushBesideCopies = false;
  }
  // Each book read ahead holds a file open; the stages need a few more.
  constexpr std::size_t kStagesOwn = 12;
  const std::size_t room = fs::OpenFileRoom();
  tuning.readAhead = std::min(tuning.readAhead, room > kStagesOwn ? room - kStagesOwn : 0);
  return tuning;
}

namespace pipeline {

using steps::Book;

// Why a book not filed keeps the name the drop gave it, when PutBack could
// not give its own back; empty where it has gone meanwhile.
std::u16string NotBackText(const Book& book, fs::Error error) {
  if (error != fs::Error::None) return steps::WithCause(u"своё имя не возвращено", error);
  if (fs::KindOf(book.renamedPath) == fs::EntryKind::File)
    return u"своё имя занято, книга осталась под этим";
  return {};
}

// Up to this long in all, a drop waits for books still being written to go
// quiet.
constexpr std::int64_t kFreshWaitNanoseconds = 10'000'000'000;
// How often the caller's thread looks up from waiting for lines.
constexpr std::int64_t kIdleNanoseconds = 40'000'000;

// Stopped, the walk goes on this long at most counting the books it would
// have handed on, so that the stop can say how many the drop held: held
// back by the reading, it may be far from its end.
constexpr std::int64_t kCountAfterStopNanoseconds = 100'000'000;

void Drop::Walk() {
  std::vector<bool> folders(items.size(), false);
  if (walk) folders = FoldersAmong(items);
  std::int64_t countUntil = 0;
  const auto goOn = [&] {
    if (!walkStop.load() && !stopAsked.load()) return true;
    if (countUntil == 0) countUntil = fs::Now() + kCountAfterStopNanoseconds;
    return fs::Now() < countUntil;
  };
  bool finished = true;
  for (std::size_t i = 0; i < items.size() && finished; ++i) {
    bool any = false;
    finished = WalkDroppedItem(
        items[i], libraryRoot, folders[i],
        [&](std::u16string book, bool link) {
          any = true;
          books.fetch_add(1);
          walkedLines.fetch_add(1);
          // Halted, the stages take no more.
          if (!stop.Raised()) walked.Push({std::move(book), i, false, link});
          return goOn();
        },
        [&](bool fileLinks) {
          if (!fileLinks) listedWithoutLinks.store(i + 1);
        });
    // Only a folder comes back as no books at all; a file stands for itself.
    if (finished && !any) {
      walkedLines.fetch_add(1);
      if (!stop.Raised()) walked.Push({items[i], i, true});
    }
    itemsWalked.Raise();
    finished = finished && goOn();
  }
  walkDone.store(finished);
  walked.Close();
}

// The last dropped item, after `item`, that names the folder or one above
// it: the walk may list the folder again there, and must do so before a
// book in it is renamed.
class LaterWalks {
 public:
  explicit LaterWalks(const std::vector<std::u16string>& items) {
    for (std::size_t i = 0; i < items.size(); ++i)
      last_[fs::WithoutTrailingSeparator(items[i])] = i;
  }
  std::size_t Of(const std::u16string& folder, std::size_t item) {
    if (folder != folder_) {
      folder_ = folder;
      latest_ = 0;
      // The folder itself, then each one above it.
      std::u16string at = fs::WithoutTrailingSeparator(folder);
      for (;;) {
        if (const auto it = last_.find(at); it != last_.end())
          latest_ = std::max(latest_, it->second);
        const std::size_t up = FolderOfPath(at).size();
        if (up <= 1) break;
        at.resize(up - 1);
      }
    }
    return latest_ > item ? latest_ : 0;
  }

 private:
  std::unordered_map<std::u16string, std::size_t> last_;
  std::u16string folder_;
  std::size_t latest_ = 0;
};

// A table of numbers 1.. kept by a hash of their own: 4 bytes a number,
// filled to half at most. equal(n) says whether n is the one looked for;
// hashOf(n) gives the hash n was put under.
class HashIndex {
 public:
  template <typename Equal>
  std::uint32_t Find(std::uint64_t hash, const Equal& equal) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask)
      if (equal(slots_[at])) return slots_[at];
    return 0;
  }
  // A number not in the table yet.
  template <typename HashOf>
  void Put(std::uint64_t hash, std::uint32_t number, const HashOf& hashOf) {
    if (2 * (used_ + 1) > slots_.size()) {
      std::vector<std::uint32_t> old = std::move(slots_);
      slots_.assign(old.empty() ? 64 : 2 * old.size(), 0);
      for (const std::uint32_t n : old)
        if (n != 0) Place(hashOf(n), n);
    }
    Place(hash, number);
    ++used_;
  }

 private:
  void Place(std::uint64_t hash, std::uint32_t number) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = number;
  }
  std::vector<std::uint32_t> slots_;
  std::size_t used_ = 0;
};

std::uint64_t Mixed(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// The files this drop has read, however their paths spelled them: by who
// they are, and by the name each was read under in its folder, which tells
// a file renamed or deleted since by this drop. A path a later dropped item
// may name again is kept whole, once, its folder shared with the paths
// beside it: its name and about 60 bytes. The last item names no path
// twice, so of its books only those it may come to again under another
// name keep their paths (a file of more names than one, a book reached
// through a link); of the rest only a hash of the file's stamp is kept
// (nothing once the walk has listed the item whole and found no link to a
// file in it), and their paths are looked for in their folders only once
// one of them is met again.
class FilesRead {
 public:
  // Whether the drop named this very path before; with keep, from now on
  // it has.
  bool SeenBefore(const std::u16string& path, bool keep) {
    const std::uint64_t hash = PathHash(path);
    if (FindPath(hash, path) != 0) return true;
    if (keep)
      byPath_.Put(hash, Keep(path), [this](std::uint32_t n) { return PathHash(PathOf(n)); });
    return false;
  }
  // The path a file was read under, when this path named it then; empty
  // when none. Asked only of a path that names nothing now: a clash of the
  // name's hash can only take a missing file for one filed.
  std::u16string Named(const std::u16string& path) {
    const std::uint64_t key = NameKey(path);
    if (key == 0) return {};
    return PathOf(byName_.Find(key, [&](std::uint32_t n) { return files_[n - 1].name == key; }));
  }
  // The path the file with this stamp was read under; empty when none.
  std::u16string Read(const fs::FileStamp& stamp) {
    // Some volumes give no file an index: there it tells nothing.
    if (stamp.index == 0) return {};
    const std::uint64_t rest = RestOf(stamp);
    const auto find = [&] {
      return byStamp_.Find(StampHash(stamp.index, rest), [&](std::uint32_t n) {
        return files_[n - 1].index == stamp.index && files_[n - 1].rest == rest;
      });
    };
    std::uint32_t n = find();
    if (n == 0 && !lookedFor_ && stampsOnly_.Find(StampHash(stamp.index, rest)) != 0) {
      LookForStampsOnly();
      n = find();
    }
    return PathOf(n);
  }
  // The path was read and found to be the file of this stamp. kept: the
  // path was kept by SeenBefore. metAgain: the drop may come to the file
  // again under another name.
  void Add(const std::u16string& path, const fs::FileStamp& stamp, bool kept, bool metAgain) {
    if (!kept) {
      if (stamp.index == 0 || (noLinks_ && !metAgain)) return;
      if (!metAgain && !lookedFor_) {
        // Its folder is kept, to be looked in.
        Folder(path);
        stampsOnly_.Put(StampHash(stamp.index, RestOf(stamp)));
        return;
      }
      PutStamp(Keep(path), stamp);
      return;
    }
    const std::uint32_t n = FindPath(PathHash(path), path);
    if (n == 0) return;
    if (stamp.index != 0) PutStamp(n, stamp);
    if (const std::uint64_t key = NameKey(path); key != 0) {
      files_[n - 1].name = key;
      byName_.Put(key, n, [this](std::uint32_t m) { return files_[m - 1].name; });
    }
  }

  // No book still to come is a link: a stamp kept alone will not be met
  // again.
  void NoLinksFollow() {
    if (noLinks_) return;
    noLinks_ = true;
    stampsOnly_ = steps::NameHashes(false);
  }

 private:
  // A path named, and the file read under it: its index on its volume,
  // and the rest of its stamp as a hash, which two files of one index share
  // only by a clash of 64 bits; its name's key.
  struct File {
    NameArena::Place at;
    std::uint32_t length, folder;
    std::uint64_t index = 0, rest = 0, name = 0;
  };
  static std::uint64_t RestOf(const fs::FileStamp& s) {
    return Mixed(Mixed(s.volume) ^ Mixed(static_cast<std::uint64_t>(s.size) + 0x9E3779B97F4A7C15u) ^
                 static_cast<std::uint64_t>(s.modified));
  }
  static std::uint64_t StampHash(std::uint64_t index, std::uint64_t rest) {
    return Mixed(index) ^ rest;
  }
  static std::uint64_t PathHash(std::u16string_view path) {
    return std::hash<std::u16string_view>()(path);
  }
  // The number of the path's folder.
  std::uint32_t Folder(const std::u16string& path) {
    const std::u16string_view folder =
        std::u16string_view(path).substr(0, FolderOfPath(path).size());
    if (folders_.empty() || *folders_[lastFolder_] != folder) {
      const auto [it, made] = folderNumbers_.emplace(std::u16string(folder),
                                                     static_cast<std::uint32_t>(folders_.size()));
      if (made) folders_.push_back(&it->first);
      lastFolder_ = it->second;
    }
    return lastFolder_;
  }
  // Keeps the path; its number.
  std::uint32_t Keep(const std::u16string& path) {
    const std::size_t nameAt = FolderOfPath(path).size();
    const std::uint32_t folder = Folder(path);
    const std::u16string_view name = std::u16string_view(path).substr(nameAt);
    files_.push_back({names_.Add(name), static_cast<std::uint32_t>(name.size()), folder});
    return static_cast<std::uint32_t>(files_.size());
  }
  void PutStamp(std::uint32_t n, const fs::FileStamp& stamp) {
    File& file = files_[n - 1];
    file.index = stamp.index;
    file.rest = RestOf(stamp);
    byStamp_.Put(StampHash(file.index, file.rest), n, [this](std::uint32_t m) {
      return StampHash(files_[m - 1].index, files_[m - 1].rest);
    });
  }
  // A file of a stamp kept alone is met again: the books in the folders
  // read so far are looked at, and those of such a stamp keep their paths,
  // as does every book read from now on. A book renamed by this drop is
  // found under the name it took.
  void LookForStampsOnly() {
    lookedFor_ = true;
    for (std::size_t f = 0; f < folders_.size(); ++f) {
      const std::u16string folder = *folders_[f];
      fs::FolderListing listing;
      listing.LeaveOutSizes();
      if (!listing.OpenRoot(folder.empty() ? u"." : folder)) continue;
      fs::FolderEntry entry;
      while (listing.Next(entry)) {
        if (entry.isFolder || entry.isLink) continue;
        const std::u16string path = folder + listing.EntryName();
        fs::FileStamp stamp;
        if (!IsBookName(path) || !fs::StampOf(path, stamp) || stamp.index == 0 ||
            stampsOnly_.Find(StampHash(stamp.index, RestOf(stamp))) == 0)
          continue;
        PutStamp(Keep(path), stamp);
      }
    }
    stampsOnly_ = steps::NameHashes(false);
  }
  std::uint32_t FindPath(std::uint64_t hash, const std::u16string& path) const {
    return byPath_.Find(hash, [&](std::uint32_t n) {
      const File& file = files_[n - 1];
      const std::u16string& folder = *folders_[file.folder];
      return path.size() == folder.size() + file.length && path.starts_with(folder) &&
             std::u16string_view(path).substr(folder.size()) == names_.At(file.at, file.length);
    });
  }
  std::u16string PathOf(std::uint32_t n) const {
    if (n == 0) return {};
    const File& file = files_[n - 1];
    std::u16string path = *folders_[file.folder];
    path += names_.At(file.at, file.length);
    return path;
  }
  // The name in the folder that holds it, found through links and "..",
  // as a hash; 0 when the folder cannot be asked.
  std::uint64_t NameKey(const std::u16string& path) {
    const std::size_t nameAt = FolderOfPath(path).size();
    const std::u16string_view folder = std::u16string_view(path).substr(0, nameAt);
    if (folder != folder_) {
      folder_ = folder;
      fs::FileStamp id;
      folderKey_ = fs::StampOf(folder.empty() ? u"." : folder_, id)
                       ? (id.volume * 0x9E3779B97F4A7C15u) ^ (id.index + 0x632BE59BD9B4E019u)
                       : 0;
    }
    if (folderKey_ == 0) return 0;
    const std::uint64_t key = folderKey_ * 31 ^ std::hash<std::u16string_view>()(
                                                    std::u16string_view(path).substr(nameAt));
    return key == 0 ? 1 : key;
  }

  // Folders by number, and numbers by folder.
  std::vector<const std::u16string*> folders_;
  std::unordered_map<std::u16string, std::uint32_t> folderNumbers_;
  std::uint32_t lastFolder_ = 0;
  // File n is files_[n - 1], its name in names_.
  std::deque<File> files_;
  NameArena names_;
  HashIndex byPath_, byStamp_, byName_;
  // The stamps of books whose paths were not kept, until they are looked for.
  steps::NameHashes stampsOnly_{false};
  bool lookedFor_ = false, noLinks_ = false;
  std::u16string folder_;
  std::uint64_t folderKey_ = 0;
};

// Books read and waiting for their renames: the intents of a group are
// written with one append, then the group is renamed and handed on. Where a
// file held open stands in others' way (a copy over an identical book that
// is the next one's own file), each book goes on as soon as it is read.
constexpr std::size_t kRenameGroup = 16;

void Drop::Read() {
  JournalWriter writer(journal);
  steps::DropNames names(writer);
  FilesRead filesRead;
  LaterWalks laterWalks(items);
  // Where no book can be filed, none is renamed.
  const bool renames = steps::IsUsableLibraryRoot(libraryRoot);
  const std::u16string miscTarget =
      options.copyToMisc ? libraryRoot + kMiscFolderName + fs::Separator() : std::u16string();
  // Destinations of copies looked at, by the hash of their path.
  std::unordered_set<std::uint64_t> destinations;
  std::u16string folder;
  bool folderInLibrary = false;
  std::int64_t waitLeft = kFreshWaitNanoseconds;
  std::size_t line = 0;
  // In the drop's order; rename: whether the item's book is to be renamed.
  struct Held {
    Item item;
    bool rename = false;
  };
  std::vector<Held> group;
  const std::size_t groupSize = fs::OpenFilesHinderNobody() ? kRenameGroup : 1;
  // Renames the group's books in turn and hands the items on.
  const auto handOn = [&] {
    writer.WriteForeseen();
    for (Held& held : group) {
      Item& item = held.item;
      if (held.rename) {
        Book& book = *item.book;
        // Another file was put at the path after it was read (an editor's
        // save): neither is filed, and the path keeps what it holds now.
        if (!names.Rename(book)) {
          book.reason = steps::CauseText(fs::Error::Changed);
          book.file.Close();
        }
        item.copyIntent = writer.HandOverCopy(book.number);
        item.folderIntent = writer.HandOverFolder(
            fs::WithoutTrailingSeparator(options.copyToMisc ? miscTarget : book.authorDestination));
        item.steps = writer.TakeSteps(book.number);
      }
      read.Push(std::move(item));
    }
    group.clear();
  };
  const auto hold = [&](Item item, bool rename = false) {
    group.push_back({std::move(item), rename});
    if (group.size() >= groupSize) handOn();
  };
  std::deque<Walked> taken;
  while (walked.Take(taken)) {
    for (; !taken.empty(); taken.pop_front(), ++line) {
      Walked& w = taken.front();
      Item item;
      item.line = line;
      item.out.result.path = w.path;
      if (w.folderWithoutBooks) {
        item.out.folderWithoutBooks = true;
        hold(std::move(item));
        continue;
      }
      // Named again, spelled the same or not: its first line tells its fate.
      const auto namedTwice = [&](const std::u16string& first) {
        item.out.result.filed = true;
        item.out.result.namedTwice = true;
        item.out.result.sameAs = first;
        hold(std::move(item));
      };
      // The last item names no path of its own twice: its paths need not
      // be kept for later ones.
      const bool lastItem = w.item + 1 == items.size();
      if (filesRead.SeenBefore(w.path, !lastItem)) {
        namedTwice(w.path);
        continue;
      }
      // Books read ahead hold files open: no more than the tuning says. Once
      // that far ahead, the reading waits until half of them are copied, not
      // to be woken for each book.
      if (line > tuning.readAhead && linesCopied.Value() < line - tuning.readAhead) {
        handOn();
        if (!linesCopied.WaitFor(line - tuning.readAhead / 2)) return;
      }
      if (Stopping()) {
        // Read and not yet renamed: handed on as they are, for the copy to
        // leave.
        for (Held& held : group) read.Push(std::move(held.item));
        return;
      }
      // A book in the library is read only once every book before it is
      // filed: their copies may replace it, or be what its rename meets.
      if (const std::u16string bookFolder = FolderOfPath(w.path); bookFolder != folder) {
        folder = bookFolder;
        folderInLibrary = IsInLibrary(folder, libraryRoot);
      }
      // So is a path spelled at or below the library's, whatever stands
      // there yet: the copies before it may make what it names.
      const bool libraryPath =
          w.path.starts_with(libraryRoot) || w.path == fs::WithoutTrailingSeparator(libraryRoot);
      if (folderInLibrary || libraryPath) {
        handOn();
        if (!linesCopied.WaitFor(line)) return;
      }
      // A name a book of this drop took or left, or one a book read and not
      // renamed yet may take, is read only once that book is filed: it may
      // still take the name, or give it back.
      if (names.Took(w.path)) {
        handOn();
        if (!linesCopied.WaitFor(line)) return;
      }
      if (tuning.beforeReading) {
        // The world a test changes here is the one every book before this
        // one left.
        handOn();
        tuning.beforeReading(w.path);
      }
      std::unique_ptr<Book> book = steps::ReadBook(w.path, libraryRoot);
      // Still being written: watched until it has been quiet a while, up to
      // a time for the whole drop.
      if (book->fresh && waitLeft > 0) handOn();
      while (book->fresh && waitLeft > 0) {
        const std::int64_t quietAt = book->file.Stamp().modified + steps::kSettleNanoseconds;
        const std::int64_t wait =
            std::clamp<std::int64_t>(quietAt - fs::Now(), 1'000'000, waitLeft);
        book.reset();
        // In slices: a stop asked for is seen here too.
        for (std::int64_t slept = 0; slept < wait; slept += kIdleNanoseconds)
          if (Stopping() || !stop.Sleep(std::min(kIdleNanoseconds, wait - slept))) return;
        waitLeft -= wait;
        book = steps::ReadBook(w.path, libraryRoot);
      }
      // Renamed or deleted by this drop since it was read under this name,
      // or the same file under another name.
      const std::u16string first = book->file.IsOpen() ? filesRead.Read(book->file.Stamp())
                                   : book->reason == steps::kNotFound ? filesRead.Named(w.path)
                                                                      : std::u16string();
      if (!first.empty()) {
        namedTwice(first);
        continue;
      }
      // Listed whole without a link to a file, the last item comes to none
      // of its files again under another name but through its other links.
      if (lastItem && listedWithoutLinks.load() == w.item + 1) filesRead.NoLinksFollow();
      if (book->file.IsOpen())
        filesRead.Add(w.path, book->file.Stamp(), !lastItem, w.link || book->file.Links() != 1);
      book->inLibrary = folderInLibrary;
      // Judged here, beside the copies: a book cut short (a download that
      // stalled) is filed as it is, and its original kept for the rest.
      if (book->reason.empty()) book->whole = BookLooksWhole(book->file, w.path);
      const bool rename = renames && book->reason.empty() && !book->inLibrary;
      if (rename) {
        if (const std::size_t later = laterWalks.Of(book->folder, w.item); later != 0) {
          handOn();
          // The walk must not wait for this reading to take its books.
          walked.Unbound();
          if (!itemsWalked.WaitFor(later + 1)) return;
        }
        // Most books take their built name: its intent goes with the group's.
        if (book->plan.fileName != book->ownName)
          writer.ForeseeRename(book->number, book->path, book->file.Stamp(),
                               book->folder + book->plan.fileName);
        // And most are copied under it into a free name: that intent too,
        // and that of the folder it goes in where that is missing yet.
        const std::u16string& destination =
            options.copyToMisc ? miscTarget : book->authorDestination;
        if (destinations.insert(std::hash<std::u16string>()(destination)).second &&
            fs::KindOf(fs::WithoutTrailingSeparator(destination)) == fs::EntryKind::Missing)
          writer.ForeseeFolder(fs::WithoutTrailingSeparator(destination));
        writer.ForeseeCopy(
            book->number,
            book->plan.fileName != book->ownName ? book->folder + book->plan.fileName : book->path,
            (options.copyToMisc ? miscTarget : book->authorTarget) + book->plan.fileName);
      }
      book->line = line;
      if (rename) names.Plan(*book);
      item.book = std::move(book);
      hold(std::move(item), rename);
    }
    // Nothing more at hand: what is read goes on before the wait.
    handOn();
  }
  handOn();
}

void Drop::Copy() {
  JournalWriter writer(journal);
  steps::Library library(libraryRoot, options, writer, &stopAsked);
  bool opened = false;
  std::uint64_t heldSent = 0;
  std::deque<Item> taken;
  // Lines filed and not yet shown, at most: a caller that cannot keep up
  // (a full pipe) holds the drop up rather than fall behind it.
  const std::uint64_t backlog = 4 * tuning.batch + tuning.readAhead + 64;
  // Left for a stop: the caller puts the book back and writes its records.
  const auto leave = [&](Item& item) {
    if (item.book) {
      item.steps.Add(writer.TakeSteps(item.book->number));
      untouched.push_back(std::move(item.book));
    }
    untouchedSteps.Add(std::move(item.steps));
  };
  while (!Stopping() && read.Take(taken)) {
    for (; !taken.empty(); taken.pop_front()) {
      Item& item = taken.front();
      writer.TakeOverCopy(std::move(item.copyIntent));
      writer.TakeOverFolder(std::move(item.folderIntent));
      if (item.line >= backlog) linesShown.WaitFor(item.line - backlog + 1);
      if (Stopping()) {
        leave(item);
        continue;
      }
      if (item.book) {
        bookBeingFiled.fetch_add(1);
        Book& book = *item.book;
        FilingResult& result = item.out.result;
        result.path = book.renamedPath;
        result.reason = book.reason;
        result.companion = book.companion;
        bool failedForAll = false;
        if (result.reason.empty() && !steps::IsUsableLibraryRoot(libraryRoot)) {
          result.reason = u"папка библиотеки не задана";
        } else if (result.reason.empty()) {
          if (!opened) {
            opened = true;
            result.reason = library.Open();
            failedForAll = !result.reason.empty();
          }
          if (!failedForAll) {
            // Its original asked to go, a whole book on the library's own
            // volume is moved in: its bytes are not copied.
            const steps::Placement placed =
                book.inLibrary ? library.Move(book)
                : options.deleteOriginal && tuning.movesIn && book.whole && library.MovesIn(book)
                    ? library.MoveIn(book)
                    : library.Copy(book, {.durable = !options.deleteOriginal});
            // Stopped among a name's variants: left as a book not reached.
            if (placed.stopped) {
              Stopping();
              leave(item);
              continue;
            }
            result.path = placed.path;
            result.filed = placed.filed;
            result.copy = placed.copy;
            result.copyPath = placed.copyPath;
            result.reason = placed.reason;
            failedForAll = placed.libraryFailed;
          }
        }
        if (!result.filed && book.renamed && book.renamedPath != book.path) {
          // Nothing half-done: the book gets its own name back.
          fs::Error notBack = fs::Error::None;
          if (steps::PutBack(book, writer, &notBack))
            result.path = book.path;
          else if (const std::u16string why = NotBackText(book, notBack); !why.empty())
            result.reason += u"; " + why;
        }
        // A book cut short (a download that stalled) is filed as it is,
        // and its original kept for the rest.
        // It keeps its own name too: whoever still writes it finds it there.
        const bool ownCopy = steps::IsOwnCopy(result.copy);
        if (result.filed && !ownCopy && !book.whole) {
          result.reason =
              options.deleteOriginal ? u"книга не целая: оригинал не удалён" : u"книга не целая";
          if (book.renamedPath != book.path && steps::PutBack(book, writer))
            result.path = book.path;
        }
        // Said when nothing else marks its line.
        if (book.renameFailed) item.note = book.renameFailure;
        // A book moved in waits for its batch's flush too, with no original.
        item.held = result.filed && result.reason.empty() && options.deleteOriginal &&
                    (!ownCopy || result.copy == FilingResult::Copy::MovedIn);
        item.number = book.number;
        item.steps.Add(writer.TakeSteps(book.number));
        if (item.held) item.copied = book.file.Stamp();
        if (result.filed) result.bytes = book.file.Stamp().size;
        // Closed before its original may go: Windows keeps a deleted file
        // until its last handle goes. Its memory goes with the line, off
        // this thread, which every book waits for.
        book.file.Close();
        if (failedForAll) {
          libraryFailure = result.reason;
          libraryFailed.store(true);
          Halt();
        }
      }
      const bool held = item.held;
      copied.Push(std::move(item));
      linesCopied.Raise();
      if (!held) continue;
      ++heldSent;
      if (heldSent % tuning.batch != 0) continue;
      // A batch is due: the settle hears of it at once.
      copied.Nudge();
      // A batch is flushed beside the next one's copies while the one before
      // is deleted, and no more; where that hinders, each batch is settled
      // before the next is copied. A stop ends the wait, and the loop then.
      const std::uint64_t behind = tuning.flushBesideCopies ? 2 * tuning.batch : 0;
      if (heldSent > behind) heldSettled.WaitFor(heldSent - behind);
    }
  }
  for (Item& item : taken) leave(item);
  untouchedSteps.Add(writer.TakeRest());
  copied.Close();
}

}  // namespace pipeline

using pipeline::Book;
using pipeline::Drop;
using pipeline::Item;

namespace {

// A copy made under a free name is a file more in the library; one over
// an identical copy, the book's own place or a move within the library
// leaves the count and the size as they were.
void CountInLibrary(const FilingResult& result, DropSummary& summary) {
  if (result.copy != FilingResult::Copy::Made && result.copy != FilingResult::Copy::Numbered &&
      result.copy != FilingResult::Copy::MovedIn)
    return;
  ++summary.libraryFiles;
  summary.libraryBytes += result.bytes;
}

// What stopped the drop, said so that its reader knows what to do, and how
// many books it left as they were.
std::u16string StopText(const std::u16string& failure, int notReached) {
  static const struct {
    std::u16string_view cause, advice;
  } kAdvice[] = {
      {u"нет места", u"освободите место на диске библиотеки"},
      {u"только для чтения", u"снимите с диска библиотеки защиту от записи"},
      {u"нет доступа", u"дайте себе право записи в папку библиотеки"},
      {u"не задана", u"выберите папку библиотеки"},
      {u"подключите", u""},
      {u"проверьте", u""},
      {u"нет папки библиотеки", u"подключите диск библиотеки"},
  };
  std::u16string text = u"копирование остановлено: " + failure;
  for (const auto& [cause, advice] : kAdvice) {
    if (failure.find(cause) == std::u16string::npos) continue;
    if (!advice.empty()) text += u" — " + std::u16string(advice);
    break;
  }
  if (notReached > 0)
    text += u"; не тронуто книг: " + Decimal(notReached) + u", они остались как были";
  return text;
}

}  // namespace

DropSummary FileItems(const std::vector<std::u16string>& items, const std::u16string& libraryRoot,
                      DropOptions options, DropSink& sink, const std::atomic<bool>& stop,
                      DropTuning tuning, bool walk, DropJournal* journal) {
  if (tuning.batch == 0) tuning.batch = 1;
  Drop drop(items, libraryRoot, options, std::move(tuning), walk, stop,
            journal ? *journal : DropJournal::None());
  DropSummary summary;
  std::thread walker, reader, copier, settler;
  try {
    // The last stage first: no book is touched before the walk runs, so a
    // thread that fails to start leaves every book as it was.
    settler = std::thread([&] { drop.Settle(); });
    copier = std::thread([&] { drop.Copy(); });
    reader = std::thread([&] {
      drop.Read();
      drop.read.Close();
    });
    walker = std::thread([&] { drop.Walk(); });
  } catch (const std::system_error&) {
    // Without threads nothing is filed; what started ends at once.
    drop.Halt();
    if (!copier.joinable()) drop.copied.Close();
    for (std::thread* t : {&walker, &reader, &copier, &settler})
      if (t->joinable()) t->join();
    DropLine line;
    line.result.path = fs::WithoutTrailingSeparator(libraryRoot);
    line.result.reason = u"не удалось начать";
    line.text = ListLine(line.result);
    line.failed = true;
    sink.Line(line);
    summary.marked = 1;
    return summary;
  }

  int shownBook = -1, shownTotal = -1;
  bool stopping = false;
  std::deque<DropLine> lines;
  int shown = 0;
  for (;;) {
    // Lines come as their books are done; between them the caller's thread
    // looks up now and then.
    const bool more = drop.lines.TakeFor(lines, pipeline::kIdleNanoseconds);
    for (DropLine& line : lines) {
      ++shown;
      if (line.folderWithoutBooks || line.result.companion) {
      } else if (line.failed) {
        ++summary.marked;
      } else {
        ++summary.filed;
      }
      CountInLibrary(line.result, summary);
      sink.Line(line);
      drop.linesShown.Raise();
    }
    lines.clear();
    const int book = drop.bookBeingFiled.load();
    const int total = drop.walkDone.load() ? drop.books.load() : 0;
    if (book != shownBook || total != shownTotal) {
      shownBook = book;
      shownTotal = total;
      sink.Progress(book, total);
    }
    sink.Idle();
    if (stop.load() && !stopping) {
      stopping = true;
      summary.stopped = true;
      drop.walkStop.store(true);
      drop.Halt();
    }
    if (!more) break;
  }
  walker.join();
  reader.join();
  copier.join();
  settler.join();

  // Books read and renamed ahead and never filed get their own names back,
  // the last first.
  std::vector<std::unique_ptr<Book>> left = std::move(drop.untouched);
  JournalSteps steps = std::move(drop.untouchedSteps);
  JournalWriter writer(drop.journal);
  for (Item& item : drop.read.Rest()) {
    if (item.book) left.push_back(std::move(item.book));
    steps.Add(std::move(item.steps));
    writer.TakeOverCopy(std::move(item.copyIntent));
  }
  std::sort(left.begin(), left.end(),
            [](const auto& a, const auto& b) { return a->line > b->line; });
  for (const auto& book : left) {
    book->file.Close();
    fs::Error notBack = fs::Error::None;
    if (steps::PutBack(*book, writer, &notBack)) continue;
    // Not filed, yet not as it was either: its line says where it stays.
    DropLine line;
    line.result.path = book->renamedPath;
    line.result.reason = u"не скопирована: остановлено";
    if (const std::u16string why = pipeline::NotBackText(*book, notBack); !why.empty())
      line.result.reason += u"; " + why;
    line.text = ListLine(line.result);
    line.failed = true;
    ++summary.marked;
    ++shown;
    sink.Line(line);
  }
  // The stages are done: this thread writes what they left.
  steps.Add(writer.TakeRest());
  drop.journal.Write(steps);
  summary.books = drop.books.load();
  summary.walkFinished = drop.walkDone.load();
  summary.notReached = drop.walkedLines.load() - shown;
  if (drop.libraryFailed.load()) {
    summary.libraryFailed = true;
    DropLine line;
    line.result.path = fs::WithoutTrailingSeparator(libraryRoot);
    line.result.reason = StopText(drop.libraryFailure, summary.notReached);
    line.text = line.result.path + u"  [" + line.result.reason + u"]";
    line.failed = true;
    ++summary.marked;
    sink.Line(line);
  }
  return summary;
}

DropSummary FileDrop(const std::vector<std::u16string>& items, const std::u16string& libraryRoot,
                     DropOptions options, DropSink& sink, const std::atomic<bool>& stop,
                     DropTuning tuning, DropJournal* journal) {
  return FileItems(items, libraryRoot, options, sink, stop, std::move(tuning), true, journal);
}

}  // namespace tomeshift
