// Seeded random drops into a small world of source folders, a library and a
// folder beside them, through the pipeline the programs run (reading ahead,
// batches of flushes of a size the round draws, a journal), while books are
// renamed, replaced or taken away at their turn; after every drop the rules
// that protect books are checked, and the world is compared with a twin that
// files the same drops without reading ahead. Now and then a drop is stopped
// at a book the round draws and undone: the world must then be as it was
// before that drop. Round i draws from seed TOMESHIFT_TEST_SEED + i;
// TOMESHIFT_MODEL_ROUNDS sets how many run (in the rounds with undos too).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include "filing/book/book_header.h"
#include "filing/drop/book_folder.h"
#include "filing/drop/drop.h"
#include "filing/drop/filing_result.h"
#include "filing/journal/drop_journal.h"
#include "filing/journal/undo_drop.h"
#include "filing/naming/book_name.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "testing/filing_fixture.h"
#include "testing/test_support.h"

#ifndef TOMESHIFT_MODEL_DEFAULT_ROUNDS
#define TOMESHIFT_MODEL_DEFAULT_ROUNDS 100
#endif
// Each undo writes and reads a journal: fewer of those rounds.
#ifndef TOMESHIFT_MODEL_UNDO_ROUNDS
#define TOMESHIFT_MODEL_UNDO_ROUNDS 40
#endif

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::Fb2;
using testing::FromFsPath;
using testing::ToFsPath;
using testing::Tree;
using testing::Utf8;

constexpr int kSteps = 30;

struct Author {
  std::u16string first, last;
};
// Few authors and titles, so names meet: "Sea", "Sea!" and "Sea?" give one name.
const Author kAuthors[] = {{u"Anna", u"Fenwood"},
                           {u"Лев", u"Толстой"},
                           {u"", u""},
                           {u"Mary-Jane", u"O'Neil"},
                           {u"李", u"王"}};
const std::u16string kTitles[] = {u"Quiet House", u"Sea", u"Sea!", u"Sea?", u"Война и мир", u""};
const char* const kBodies[] = {"one", "two", "three"};

struct Book {
  std::string bytes;
  bool zipped = false;
  std::u16string fileName;  // the name filing gives it
};

// How a round runs, drawn from its seed apart from its world: what both
// twins share of their tuning, and which drops are undone.
struct RunPlan {
  std::size_t batch = 3;
  bool flushBesideCopies = true;
  // By step: below 0, the drop is kept; else it is undone once done, and
  // above 0, stopped just before the book of that number (from 1) is read.
  std::vector<int> undoAt;

  std::string Describe() const {
    std::string text = "batch " + std::to_string(batch) +
                       (flushBesideCopies ? ", flushed beside copies" : ", settled in turn");
    for (std::size_t step = 0; step < undoAt.size(); ++step)
      if (undoAt[step] >= 0)
        text += ", drop " + std::to_string(step) + " undone" +
                (undoAt[step] > 0 ? " (stopped at book " + std::to_string(undoAt[step]) + ")" : "");
    return text;
  }
};

// undoes: whether drops are stopped and undone now and then.
RunPlan PlanOf(std::uint32_t seed, bool undoes) {
  std::mt19937 rng(seed ^ 0x5bd1e995u);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  RunPlan plan;
  // One at a time, a few, the shipped size (never reached here).
  const std::size_t batches[] = {1, 2, 3, 5, 256};
  plan.batch = batches[pick(std::size(batches))];
  plan.flushBesideCopies = pick(2) == 0;
  for (int step = 0; step < kSteps; ++step)
    plan.undoAt.push_back(!undoes || pick(100) >= 20 ? -1 : pick(100) < 25 ? 0 : 1 + pick(6));
  return plan;
}

std::optional<std::uint32_t> EnvNumber(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
}

// Which names in the world are one file: each file's name, relative to the
// world, by the first of its names in order.
using OneFile = std::map<stdfs::path, stdfs::path>;
OneFile NamesOfOneFile(const stdfs::path& base) {
  std::vector<stdfs::path> files;
  for (const char* top : {"src0", "src1", "src2", "lib", "away"})
    for (auto& f : testing::FilesBelow(base / top)) files.push_back(std::move(f));
  std::sort(files.begin(), files.end());
  OneFile first;
  // Each file asked once who it is: a pair of names at a time is too slow
  // under wine.
  std::map<std::pair<std::uint64_t, std::uint64_t>, stdfs::path> firstOfFile;
  for (const stdfs::path& file : files) {
    const stdfs::path name = stdfs::relative(file, base);
    fs::FileIdentity id;
    if (!fs::IdentityOf(FromFsPath(file), id)) {
      first[name] = name;
      continue;
    }
    first[name] =
        firstOfFile.emplace(std::pair(id.stamp.volume, id.stamp.index), name).first->second;
  }
  return first;
}

// A line for each file of more than one name.
std::string Describe(const OneFile& first) {
  std::map<stdfs::path, std::string> lines;
  for (const auto& [name, of] : first)
    if (name != of) lines[of] += " = " + Utf8(FromFsPath(name));
  std::string text;
  for (const auto& [of, rest] : lines) text += "    " + Utf8(FromFsPath(of)) + rest + "\n";
  return text;
}

// Gives the names that are one file in this world and not in the other a
// file each of their own, as in the other: the world each twin can reach.
void PartAsIn(const stdfs::path& base, const OneFile& mine, const OneFile& other) {
  // By a name's file here and there: the first name of that part.
  std::map<std::pair<stdfs::path, stdfs::path>, stdfs::path> parts;
  for (const auto& [name, of] : mine) {
    const auto there = other.find(name);
    const auto [part, made] =
        parts.emplace(std::pair(of, there == other.end() ? name : there->second), name);
    if (!made || name == of) {
      if (!made) {
        // Another name of the part's own file.
        std::error_code error;
        stdfs::remove(base / name, error);
        stdfs::create_hard_link(base / part->second, base / name, error);
      }
      continue;
    }
    // The first name of a part of its own: a file of its own, bytes, rights
    // and time as they were.
    const stdfs::path path = base / name, fresh = base / (name.string() + ".parted");
    std::error_code error;
    const auto time = stdfs::last_write_time(path, error);
    stdfs::copy_file(path, fresh, error);
    stdfs::last_write_time(fresh, time, error);
    stdfs::rename(fresh, path, error);
  }
}

class Round {
 public:
  Round(stdfs::path base, std::uint32_t seed, DropTuning tuning)
      : base_(std::move(base)), seed_(seed), rng_(seed), tuning_(std::move(tuning)) {}

  void Follow(RunPlan plan) { plan_ = std::move(plan); }

  void Build() {
    for (const auto& folder : SourceFolders()) stdfs::create_directories(folder);
    stdfs::create_directories(base_ / "away");
    if (Chance(70)) stdfs::create_directories(base_ / "lib");
    testing::WriteBytes(base_ / "sentinel" / "keep.txt", "keep");
    testing::WriteBytes(base_ / "sentinel" / "outside.fb2",
                        Fb2({.authors = {{.first = u"Anna", .last = u"Fenwood"}},
                             .title = u"Sea",
                             .body = "outside"}));
    library_ = FromFsPath(base_ / "lib") + Sep();

    for (int i = 0, n = 4 + Pick(5); i < n; ++i) {
      pool_.push_back(MakeBook());
      known_.insert(pool_.back().bytes);
    }
    std::vector<stdfs::path> files;
    for (int i = 0, n = 6 + Pick(9); i < n; ++i) {
      const Book& book = pool_[Pick(pool_.size())];
      const Book& other = pool_[Pick(pool_.size())];
      const std::u16string ext = book.zipped ? u".fb2.zip" : Chance(20) ? u".FB2" : u".fb2";
      stdfs::path path;
      switch (Pick(8)) {
        case 0:
        case 1:
        case 2:  // a fresh download
          path = SourceFolders()[Pick(4)] / ToFsPath(u"b" + Decimal(i) + ext);
          break;
        case 3:  // filed before and kept
          path = SourceFolders()[Pick(4)] / ToFsPath(book.fileName);
          break;
        case 4:  // another book's name taken
          path = SourceFolders()[Pick(4)] / ToFsPath(other.fileName);
          break;
        case 5:
        case 6:  // a copy already in the library, or another book at its place
          path = base_ / "lib" / ToFsPath(LibraryTarget(book, Chance(30)));
          Place(path, Chance(70) ? book.bytes : other.bytes);
          files.push_back(path);
          continue;
        case 7:  // a hard link: one file under two names
          if (files.empty()) continue;
          path = Chance(50) ? base_ / "lib" / ToFsPath(LibraryTarget(book, Chance(50)))
                            : SourceFolders()[Pick(4)] / ToFsPath(u"link" + Decimal(i) + ext);
          if (std::error_code e; !stdfs::exists(path, e)) {
            stdfs::create_directories(path.parent_path());
            stdfs::create_hard_link(files[Pick(files.size())], path, e);
            if (!e) log_ += "  linked " + Rel(path) + "\n";
          }
          continue;
      }
      Place(path, book.bytes);
      files.push_back(path);
    }
    PlaceLookalikes();
  }

  // One drop; the first broken rule, empty when it kept them all.
  std::string Step(int step) {
    step_ = step;
    const bool toMisc = Chance(50), deleteOriginal = Chance(50);
    const auto files = BookFiles();
    std::vector<std::u16string> items;
    for (int i = 0, n = 1 + Pick(4); i < n; ++i) {
      const int what = Pick(100);
      if (what < 60 && !files.empty()) {
        items.push_back(SpelledAnyWay(files[Pick(files.size())]));
      } else if (what < 70 && !items.empty()) {
        items.push_back(items[Pick(items.size())]);  // named twice
      } else if (what < 78 && !last_.empty()) {
        items.push_back(last_);  // the same book again
      } else if (what < 83) {
        items.push_back(gone_.empty() ? FromFsPath(SourceRoot(0) / "gone.fb2")
                                      : gone_[Pick(gone_.size())]);
      } else {
        const auto folders = Folders();
        items.push_back(FromFsPath(folders[Pick(folders.size())]));
      }
    }
    log_ += "  drop " + std::to_string(step_) + (toMisc ? " misc" : "") +
            (deleteOriginal ? " delete" : "") + ":";
    for (const auto& item : items) log_ += " " + Rel(ToFsPath(item));
    log_ += "\n";

    const Tree before = testing::ReadTree(base_);
    const OneFile linksBefore = NamesOfOneFile(base_);
    std::mt19937 turns(seed_ * 7919u + static_cast<std::uint32_t>(step_));
    DropTuning tuning = tuning_;
    const int undoAt = UndoAt(step_);
    // A dropped folder is listed while the books before it are filed: a move
    // of the world then would race the listing, which no twin can repeat.
    // A drop to be undone has the world to itself: only its own steps go.
    bool folders = false;
    for (const auto& item : items) folders = folders || fs::KindOf(item) == fs::EntryKind::Folder;
    turned_.clear();
    if (!folders && undoAt < 0)
      tuning.beforeReading = [&](const std::u16string& path) { AtItsTurn(path, turns); };
    struct Keep : DropSink {
      std::vector<DropLine> lines;
      void Line(const DropLine& line) override { lines.push_back(line); }
    } sink;
    const std::u16string journal =
        RunDrop(items, {.copyToMisc = toMisc, .deleteOriginal = deleteOriginal}, tuning,
                std::max(undoAt, 0), sink);
    // How far a stop let the drop get is this world's own: an undone drop
    // leaves nothing for later ones to pick.
    const std::u16string lastBefore = last_;
    const std::size_t goneBefore = gone_.size();
    lines_.clear();
    for (const auto& line : sink.lines) {
      lines_.push_back(Relative(line.text));
      log_ += "    -> " + lines_.back() + "\n";
      if (line.folderWithoutBooks) continue;
      last_ = line.result.path;
    }
    std::string broken = Check(before, items, sink.lines, deleteOriginal);
    if (broken.empty() && undoAt >= 0) {
      broken = CheckUndo(before, linksBefore, sink.lines, journal);
      last_ = lastBefore;
      gone_.resize(goneBefore);
    }
    return broken;
  }

  const std::vector<std::string>& Lines() const { return lines_; }
  const stdfs::path& Base() const { return base_; }
  const std::string& Log() const { return log_; }

 private:
  int UndoAt(int step) const {
    return static_cast<std::size_t>(step) < plan_.undoAt.size() ? plan_.undoAt[step] : -1;
  }
  // Where this world's journals lie: beside it, not in it.
  std::u16string StateFolder() const { return FromFsPath(base_.string() + "-state") + Sep(); }

  // One drop through the pipeline as the programs run it, with a journal;
  // stopped just before its book number stopAt (from 1) is read, when not
  // 0. Returns the journal's id, empty when it could not be started.
  std::u16string RunDrop(const std::vector<std::u16string>& items, DropOptions options,
                         DropTuning tuning, int stopAt, DropSink& sink) {
    std::atomic<bool> stop{false};
    if (stopAt > 0)
      tuning.beforeReading = [moved = std::move(tuning.beforeReading), &stop, stopAt,
                              books = 0](const std::u16string& path) mutable {
        if (++books == stopAt) stop.store(true);
        if (moved) moved(path);
      };
    DropJournal journal;
    if (!journal.Start(StateFolder(), library_, options)) return {};
    const DropSummary summary = FileDrop(items, library_, options, sink, stop, tuning, &journal);
    journal.End(!summary.stopped && !summary.libraryFailed);
    if (summary.stopped) log_ += "    stopped at book " + std::to_string(stopAt) + "\n";
    return journal.Id();
  }

  // Whether the names that are one file after an undo were one before. A
  // name the drop deleted comes back a file of its own: nothing the undo
  // can reach names its file any more; so does a library book the drop
  // copied over with its own bytes, which the undo leaves. No other name is
  // parted from its file.
  static bool OneFileAsBefore(const OneFile& before, const OneFile& after,
                              const std::set<stdfs::path>& parted) {
    std::map<stdfs::path, std::size_t> names;  // by a file's first name now
    for (const auto& [name, of] : after) ++names[of];
    // The files each file before is now, but for those names alone.
    std::map<stdfs::path, std::set<stdfs::path>> parts;
    for (const auto& [name, of] : after) {
      const auto was = before.find(name), wasOf = before.find(of);
      if (was == before.end() || wasOf == before.end()) continue;
      // Two names one file now that were two files.
      if (was->second != wasOf->second) return false;
      if (names[of] > 1 || !parted.count(name)) parts[was->second].insert(of);
    }
    for (const auto& [of, now] : parts)
      if (now.size() > 1) return false;
    return true;
  }

  // Undoes the drop just done: every book back under its own name, the
  // library as it was. The first broken rule, empty when it kept them all.
  std::string CheckUndo(const Tree& before, const OneFile& linksBefore,
                        const std::vector<DropLine>& lines, const std::u16string& journal) {
    std::string broken;
    std::set<stdfs::path> parted;
    for (const DropLine& line : lines)
      if (line.result.copy == FilingResult::Copy::Identical)
        parted.insert(stdfs::relative(ToFsPath(line.result.copyPath), base_));
    if (journal.empty()) {
      broken = "no journal was kept\n";
    } else {
      const std::atomic<bool> noStop{false};
      const UndoRefusal refusal = UndoDrop(
          StateFolder(), journal,
          [&](const UndoLine& line) {
            log_ += "    undone: " + Relative(line.text) + "\n";
            if (line.failed || line.kept) broken += "not undone: " + Relative(line.text) + "\n";
            parted.insert(stdfs::relative(ToFsPath(line.target), base_));
          },
          {}, noStop);
      if (refusal != UndoRefusal::None)
        broken += "the undo was refused (" + std::to_string(static_cast<int>(refusal)) + ")\n";
      else if (const auto diff = testing::Differences(before, testing::ReadTree(base_));
               !diff.empty())
        broken += "the world is not as before the drop:\n" + diff;
      else if (!OneFileAsBefore(linksBefore, NamesOfOneFile(base_), parted))
        broken += "the names of one file are not as before the drop:\n" +
                  Describe(NamesOfOneFile(base_)) + "  were\n" + Describe(linksBefore);
      if (!broken.empty())
        broken += "its journal:\n" +
                  testing::ReadBytes(ToFsPath(JournalPath(StateFolder(), journal))).value_or("");
    }
    return broken.empty() ? std::string()
                          : "undo of drop " + std::to_string(step_) + ":\n" + broken;
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  std::u16string Sep() const { return std::u16string(1, fs::Separator()); }
  std::string Rel(const stdfs::path& path) const {
    return Utf8(FromFsPath(stdfs::relative(path, base_)));
  }
  // A line without this world's own folder, so that twins compare.
  std::string Relative(const std::u16string& text) const {
    std::string line = Utf8(text);
    const std::string base = Utf8(FromFsPath(base_));
    for (std::size_t at; (at = line.find(base)) != std::string::npos;)
      line.replace(at, base.size(), "<world>");
    return line;
  }

  stdfs::path SourceRoot(int i) const { return base_ / ("src" + std::to_string(i)); }
  std::vector<stdfs::path> SourceFolders() const {
    return {SourceRoot(0), SourceRoot(1), SourceRoot(2), SourceRoot(2) / "sub"};
  }

  Book MakeBook() {
    const Author& author = kAuthors[Pick(std::size(kAuthors))];
    const std::u16string& title = kTitles[Pick(std::size(kTitles))];
    Book book;
    book.zipped = Chance(20);
    const std::string fb2 = Fb2({.authors = {{.first = author.first, .last = author.last}},
                                 .title = title,
                                 .body = kBodies[Pick(3)]});
    book.bytes = book.zipped ? testing::ZipOf("book.fb2", fb2) : fb2;
    const BookHeader header{author.first.empty() ? u"_" : author.first,
                            author.last.empty() ? u"noauthor" : author.last,
                            title.empty() ? u"notitle" : title};
    book.fileName = BookFileName(NamesOfHeader(header), book.zipped ? u"fb2.zip" : u"fb2");
    return book;
  }

  std::u16string LibraryTarget(const Book& book, bool misc) const {
    if (misc) return kMiscFolderName + Sep() + book.fileName;
    // The author folder is the file name up to its ". ".
    const auto dot = book.fileName.find(u". ");
    return book.fileName.substr(0, dot) + Sep() + u" " + book.fileName;
  }

  // What looks like a book and is not, or not yet: a download preallocated
  // at its full size with a piece in its middle still missing (a hole where
  // the volume keeps them, zeros elsewhere), and macOS AppleDouble
  // companions beside the books, which are no books at all.
  void PlaceLookalikes() {
    for (int i = 0, n = Pick(3); i < n; ++i) {
      const std::string whole = Fb2({.authors = {{.first = u"Anna", .last = u"Fenwood"}},
                                     .title = u"Sea",
                                     .body = testing::Junk(6 * 1024, seed_ + i)});
      const stdfs::path path = SourceFolders()[Pick(4)] / ("partial" + std::to_string(i) + ".fb2");
      constexpr std::size_t kPiece = 1024;
      const std::size_t missing = whole.size() / kPiece / 2;
      std::error_code error;
      if (stdfs::exists(path, error)) continue;
      testing::WriteBytes(path, "");
      stdfs::resize_file(path, whole.size());
      {
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        for (std::size_t at = 0; at < whole.size(); at += kPiece) {
          if (at / kPiece == missing) continue;
          out.seekp(static_cast<std::streamoff>(at));
          out.write(whole.data() + at,
                    static_cast<std::streamsize>(std::min(kPiece, whole.size() - at)));
        }
      }
      // Stalled long since: it looks finished, and no drop waits for it.
      stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::hours(1),
                             error);
      const std::string bytes = testing::ReadBytes(path).value_or("");
      known_.insert(bytes);
      placed_.insert(bytes);
      unfinished_.insert(bytes);
      log_ += "  preallocated " + Rel(path) + "\n";
    }
    for (int i = 0, n = Pick(3); i < n; ++i) {
      const std::string bytes = std::string("\x00\x05\x16\x07\x00\x02\x00\x00", 8) +
                                "Mac OS X        " + std::to_string(i) + std::string(30, '\0');
      const Book& book = pool_[Pick(pool_.size())];
      const stdfs::path path = SourceFolders()[Pick(4)] / ToFsPath(u"._" + book.fileName);
      std::error_code error;
      if (stdfs::exists(path, error)) continue;
      testing::WriteBytes(path, bytes);
      known_.insert(bytes);
      placed_.insert(bytes);
      companions_.insert(bytes);
      log_ += "  companion " + Rel(path) + "\n";
    }
  }

  // The path as it is, or now and then spelled another way ("./", "x/../x/").
  std::u16string SpelledAnyWay(const stdfs::path& path) {
    const std::u16string folder = FromFsPath(path.parent_path()) + Sep();
    const std::u16string name = FromFsPath(path.filename());
    switch (Pick(10)) {
      case 0: return folder + u"." + Sep() + name;
      case 1:
        return folder + u".." + Sep() + FromFsPath(path.parent_path().filename()) + Sep() + name;
      default: return FromFsPath(path);
    }
  }

  // Files outside the library holding one of these contents.
  std::size_t OutsideTheLibrary(const Tree& tree, const std::set<std::string>& contents) const {
    std::size_t n = 0;
    for (const auto& [path, entry] : tree)
      if (!entry.folder && InWorld(path) && !InLibrary(Utf8(path)) && contents.count(entry.content))
        ++n;
    return n;
  }

  void Place(const stdfs::path& path, const std::string& bytes) {
    std::error_code error;
    if (stdfs::exists(path, error)) return;
    testing::WriteBytes(path, bytes);
    placed_.insert(bytes);
    if (Chance(15))
      stdfs::permissions(
          path, stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
          stdfs::perm_options::remove);
    log_ += "  placed " + Rel(path) + "\n";
  }

  // The world moves just before a book is read: it is taken away (into a
  // folder outside the world, so that no book is lost by it), renamed, or
  // replaced by another book.
  void AtItsTurn(const std::u16string& item, std::mt19937& turns) {
    const stdfs::path path = ToFsPath(item);
    // A file named again, spelled another way, had its turn already.
    if (!turned_.insert(path.lexically_normal()).second) return;
    std::error_code error;
    if (!stdfs::is_regular_file(path, error) ||
        InLibrary(Utf8(FromFsPath(stdfs::relative(path, base_)))))
      return;
    const int what = std::uniform_int_distribution<int>(0, 99)(turns);
    const stdfs::path away = base_ / "away" / std::to_string(moved_++);
    if (what < 6) {
      stdfs::rename(path, away, error);
      if (!error) log_ += "    taken away at its turn: " + Rel(path) + "\n";
    } else if (what < 12) {
      const stdfs::path renamed =
          path.parent_path() / ("moved" + std::to_string(moved_++) + ".fb2");
      stdfs::rename(path, renamed, error);
      if (!error) log_ += "    renamed at its turn: " + Rel(path) + "\n";
    } else if (what < 18) {
      stdfs::rename(path, away, error);
      if (error) return;
      const Book& book =
          pool_[std::uniform_int_distribution<std::size_t>(0, pool_.size() - 1)(turns)];
      testing::WriteBytes(path, book.bytes);
      placed_.insert(book.bytes);
      log_ += "    replaced at its turn: " + Rel(path) + "\n";
    }
  }

  std::vector<stdfs::path> BookFiles() const {
    std::vector<stdfs::path> files;
    for (int i = 0; i < 3; ++i)
      for (auto& f : testing::FilesBelow(SourceRoot(i))) files.push_back(std::move(f));
    for (auto& f : testing::FilesBelow(base_ / "lib")) files.push_back(std::move(f));
    // Listings come in no set order: twins must pick alike.
    std::sort(files.begin(), files.end());
    return files;
  }

  std::vector<stdfs::path> Folders() const {
    std::vector<stdfs::path> folders = SourceFolders();
    folders.push_back(base_ / "lib");
    std::error_code error;
    std::vector<stdfs::path> authors;
    for (auto it = stdfs::directory_iterator(base_ / "lib", error);
         !error && it != stdfs::directory_iterator(); it.increment(error))
      if (it->is_directory()) authors.push_back(it->path());
    std::sort(authors.begin(), authors.end());
    folders.insert(folders.end(), authors.begin(), authors.end());
    return folders;
  }

  bool InLibrary(const std::string& relative) const {
    return relative.rfind("lib/", 0) == 0 || relative.rfind("lib\\", 0) == 0;
  }
  bool InWorld(const std::u16string& relative) const {
    for (const char16_t* top : {u"src0", u"src1", u"src2", u"lib", u"away"}) {
      const std::u16string t = top;
      if (relative == t || relative.rfind(t + Sep(), 0) == 0) return true;
    }
    return false;
  }

  static std::size_t SourceFileCount(const Tree& tree) {
    std::size_t n = 0;
    for (const auto& [path, entry] : tree)
      if (!entry.folder && path.rfind(u"src", 0) == 0) ++n;
    return n;
  }

  std::string Check(const Tree& before, const std::vector<std::u16string>& items,
                    const std::vector<DropLine>& lines, bool deleteOriginal) {
    const Tree after = testing::ReadTree(base_);
    std::string broken;
    const auto fail = [&](const std::string& what) { broken += what + "\n"; };
    Tree outsideBefore, outsideAfter;
    for (const auto& [path, entry] : before)
      if (!InWorld(path)) outsideBefore[path] = entry;
    for (const auto& [path, entry] : after) {
      if (!InWorld(path)) outsideAfter[path] = entry;
      if (testing::IsTemporaryName(ToFsPath(path))) fail("temporary file left: " + Utf8(path));
      if (InWorld(path) && !entry.folder && !known_.count(entry.content))
        fail("a file that is no whole book: " + Utf8(path));
    }
    if (const auto diff = testing::Differences(outsideBefore, outsideAfter); !diff.empty())
      fail("touched outside the sources and the library:\n" + diff);
    std::set<std::string> present;
    for (const auto& [path, entry] : after)
      if (InWorld(path) && !entry.folder) present.insert(entry.content);
    for (const auto& book : placed_)
      if (!present.count(book)) fail("a book is lost (" + std::to_string(book.size()) + " bytes)");

    // An unfinished book is filed as it is, its original never deleted.
    if (OutsideTheLibrary(after, unfinished_) < OutsideTheLibrary(before, unfinished_))
      fail("an unfinished book's original went");
    for (const DropLine& line : lines) {
      const FilingResult& r = line.result;
      if ((r.namedTwice || r.companion) && line.failed) fail("marked: " + Utf8(line.text));
      // A companion is told for one, and only a file of a companion's name
      // is (the world may take it away or replace it after its turn).
      const bool companionName = r.path.substr(r.path.find_last_of(Sep()) + 1).starts_with(u"._");
      if (!r.namedTwice && !r.companion && companionName &&
          companions_.count(testing::ReadBytes(ToFsPath(r.path)).value_or("")))
        fail("a macOS companion taken for a book: " + Utf8(line.text));
      if (r.companion && !companionName) fail("no macOS companion: " + Utf8(line.text));
      if (line.folderWithoutBooks || r.namedTwice || r.companion) continue;
      if (!r.filed) {
        // Nothing in this world stands in a filing's way but the world's
        // own moves and what is not a book file.
        static const std::set<std::u16string> expected = {
            u"файл не найден", u"изменился во время копирования", u"папка в библиотеке",
            u"не обычный файл"};
        if (!expected.count(r.reason)) fail("not filed: " + Utf8(line.text));
        if (r.reason == u"папка в библиотеке" && fs::KindOf(r.path) != fs::EntryKind::Folder)
          fail("not a folder, yet said to be one: " + Utf8(r.path));
        continue;
      }
      // Moved in, not copied, only where its original was to go.
      if (r.copy == FilingResult::Copy::MovedIn && (!deleteOriginal || !r.originalDeleted))
        fail("moved into the library, its original not asked to go: " + Utf8(line.text));
      // A copy the same drop then took as a book of its own lies elsewhere now.
      if (std::find(items.begin(), items.end(), r.copyPath) != items.end()) continue;
      const std::string relativeCopy =
          Utf8(FromFsPath(stdfs::relative(ToFsPath(r.copyPath), base_)));
      if (!InLibrary(relativeCopy)) fail("the copy is not in the library: " + Utf8(r.copyPath));
      if (!known_.count(testing::ReadBytes(ToFsPath(r.copyPath)).value_or("")))
        fail("the copy is no whole book: " + Utf8(r.copyPath));
      // Its name freed, a later book of the drop may have moved into it.
      const auto takenSince = [&] {
        const stdfs::path at = ToFsPath(r.path).lexically_normal();
        for (const DropLine& other : lines)
          if (&other != &line && (ToFsPath(other.result.path).lexically_normal() == at ||
                                  ToFsPath(other.result.copyPath).lexically_normal() == at))
            return true;
        return false;
      };
      if (deleteOriginal && r.Complete() && r.copy != FilingResult::Copy::OwnCopy &&
          fs::KindOf(r.path) != fs::EntryKind::Missing && !fs::IsSameFile(r.path, r.copyPath) &&
          !takenSince())
        fail("the original was kept: " + Utf8(r.path));
      if (!fs::IsSameFile(r.path, r.copyPath) && fs::KindOf(r.path) != fs::EntryKind::Missing)
        gone_.push_back(r.path);
    }
    if (SourceFileCount(after) > SourceFileCount(before)) fail("a file appeared in the sources");
    if (broken.empty()) return {};
    return "drop " + std::to_string(step_) + ":\n" + broken;
  }

  stdfs::path base_;
  std::uint32_t seed_;
  std::mt19937 rng_;
  DropTuning tuning_;
  RunPlan plan_;
  int step_ = 0, moved_ = 0;
  std::u16string library_;
  std::vector<Book> pool_;
  std::set<std::string> known_;       // every whole book of the round
  std::set<std::string> placed_;      // the books that must never be lost
  std::set<std::string> unfinished_;  // preallocated downloads, a piece missing
  std::set<std::string> companions_;  // macOS AppleDouble companions
  std::set<stdfs::path> turned_;      // the files that had their turn in this drop
  std::u16string last_;
  std::vector<std::u16string> gone_;
  std::vector<std::string> lines_;
  std::string log_;
};

using FilingModelTest = testing::TempFolderTest;

// Runs the rounds; undoes: with drops stopped and undone now and then.
void RunRounds(const stdfs::path& root, bool undoes) {
  const std::uint32_t rounds =
      EnvNumber("TOMESHIFT_MODEL_ROUNDS")
          .value_or(undoes ? TOMESHIFT_MODEL_UNDO_ROUNDS : TOMESHIFT_MODEL_DEFAULT_ROUNDS);
  const std::uint32_t first = testing::TestSeed();
  std::cout << "filing model: " << rounds << " round(s) from seed " << first << std::endl;
  for (std::uint32_t i = 0; i < rounds; ++i) {
    const std::uint32_t seed = first + i;
    const stdfs::path base = root / ("round-" + std::to_string(seed));
    // The twin files the same drops reading nothing ahead: it must end in the
    // same world, line for line.
    const RunPlan plan = PlanOf(seed, undoes);
    DropTuning ahead = DropTuning::ForThisHost(), inTurn = ahead;
    ahead.readAhead = 16;
    // The walk held up by the reading, and let go where the reading waits
    // for a later item's walk.
    ahead.walkAhead = 1 + seed % 3;
    ahead.batch = inTurn.batch = plan.batch;
    ahead.flushBesideCopies = inTurn.flushBesideCopies = plan.flushBesideCopies;
    inTurn.readAhead = 0;
    Round round(base / "ahead", seed, ahead), twin(base / "in-turn", seed, inTurn);
    round.Follow(plan);
    twin.Follow(plan);
    round.Build();
    twin.Build();
    std::string broken;
    for (int step = 0; step < kSteps && broken.empty(); ++step) {
      broken = round.Step(step);
      if (!broken.empty()) break;
      // Undone, each twin must be back where both were; how far a stop let
      // each get is its own.
      if (const std::string twinBroken = twin.Step(step); plan.undoAt[step] >= 0)
        broken = twinBroken.empty() ? "" : "the twin's " + twinBroken;
      if (!broken.empty()) break;
      if (plan.undoAt[step] < 0 && round.Lines() != twin.Lines()) {
        broken = "drop " + std::to_string(step) + ": the lines differ without reading ahead:\n";
        for (const auto& line : round.Lines()) broken += "    -> " + line + "\n";
        for (const auto& line : twin.Lines()) broken += "    => " + line + "\n";
      } else if (const auto diff = testing::Differences(testing::ReadTree(round.Base()),
                                                        testing::ReadTree(twin.Base()));
                 !diff.empty()) {
        broken =
            "drop " + std::to_string(step) + ": the world differs without reading ahead:\n" + diff;
      } else if (const OneFile links = NamesOfOneFile(round.Base()),
                 twinLinks = NamesOfOneFile(twin.Base());
                 links != twinLinks) {
        // Each undo parted the names it gave back, and how far a stop let
        // each drop get is its own: both go on from what both can reach.
        if (plan.undoAt[step] >= 0) {
          PartAsIn(round.Base(), links, twinLinks);
          PartAsIn(twin.Base(), twinLinks, links);
        } else {
          broken = "drop " + std::to_string(step) +
                   ": the names of one file differ without reading ahead:\n" + Describe(links) +
                   "  against\n" + Describe(twinLinks);
        }
      }
    }
    if (!broken.empty()) {
      FAIL() << "seed " << seed << " (" << plan.Describe() << "), " << broken << "\nsteps so far:\n"
             << round.Log() << testing::ReplayHint(seed) << " TOMESHIFT_MODEL_ROUNDS=1"
             << (undoes ? " --gtest_filter=*Undone*" : " --gtest_filter=*NoDrop*");
    }
    std::error_code ignored;
    for (auto it = stdfs::recursive_directory_iterator(base, ignored);
         it != stdfs::recursive_directory_iterator(); it.increment(ignored))
      stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
    stdfs::remove_all(base, ignored);
  }
}

TEST_F(FilingModelTest, NoDropLosesOrHalfWritesABookOrTouchesAnythingElse) {
  RunRounds(RootPath(), false);
}

// The same rounds, some of their drops stopped at a book and each of those
// undone: every world must then be as before that drop.
TEST_F(FilingModelTest, AnUndoneDropLeavesTheWorldAsBefore) { RunRounds(RootPath(), true); }

}  // namespace
}  // namespace tomeshift
