#include "filing/journal/drop_journal.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "filing/naming/paths.h"
#include "platform/ignore.h"
#include "platform/utf8.h"

namespace tomeshift {

namespace {

constexpr std::string_view kMagic = "tomeshift-journal";
constexpr std::string_view kVersion = "1";
constexpr std::u16string_view kSuffix = u".journal";
// In a record of a copy made: the path its book's last copy record named.
constexpr std::string_view kSameCopy = "=";
// In a record of a copy about to be made: whether its name was free, or
// held an identical copy that the copy replaces.
constexpr std::string_view kFree = "free", kOver = "over";

// Fields are UTF-8 with tab, line breaks and backslash escaped; a lone
// surrogate (a Linux name that is no UTF-8, a broken Windows name) as \uXXXX,
// so that every path comes back exactly.
void AppendEscaped(std::string& out, std::u16string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Written in place, room for the longest form first: a drop writes a few
  // paths a book.
  const std::size_t start = out.size();
  out.resize(start + text.size() * 6);
  char* p = out.data() + start;
  const auto put = [&p](unsigned byte) { *p++ = static_cast<char>(byte); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      if (c == u'\\' || c == u'\t' || c == u'\n' || c == u'\r') {
        *p++ = '\\';
        *p++ = c == u'\\' ? '\\' : c == u'\t' ? 't' : c == u'\n' ? 'n' : 'r';
      } else {
        put(c);
      }
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (!utf8::IsSurrogate(c)) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else if (utf8::IsSurrogatePairAt(text, i)) {
      const char32_t cp = utf8::CodePointOfPair(c, text[++i]);
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else {
      *p++ = '\\';
      *p++ = 'u';
      for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(c >> shift) & 0xF];
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(std::string_view field, std::u16string& out) {
  out.clear();
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    // Letters of one and two bytes (Latin, Cyrillic) are most of every path.
    const auto lead = static_cast<unsigned char>(field[i]);
    if (lead < 0x80 && lead != '\\') {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead < 0xE0 && i + 1 < field.size() &&
        (static_cast<unsigned char>(field[i + 1]) & 0xC0) == 0x80) {
      out += static_cast<char16_t>(((lead & 0x1F) << 6) |
                                   (static_cast<unsigned char>(field[i + 1]) & 0x3F));
      i += 2;
      continue;
    }
    if (field[i] == '\\') {
      if (i + 1 >= field.size()) return false;
      const char e = field[i + 1];
      i += 2;
      if (e == '\\')
        out += u'\\';
      else if (e == 't')
        out += u'\t';
      else if (e == 'n')
        out += u'\n';
      else if (e == 'r')
        out += u'\r';
      else if (e == 'u' && i + 4 <= field.size()) {
        char16_t c = 0;
        for (int k = 0; k < 4; ++k) {
          const int d = HexDigit(field[i + k]);
          if (d < 0) return false;
          c = static_cast<char16_t>(c * 16 + d);
        }
        out += c;
        i += 4;
      } else {
        return false;
      }
      continue;
    }
    char32_t c = 0;
    const std::size_t n = utf8::Sequence(field, i, c);
    if (n == 0) return false;
    utf8::AppendUtf16(out, c);
    i += n;
  }
  return true;
}

bool ParseNumber(std::string_view field, std::int64_t& n) {
  if (field.empty() || field.size() > 20) return false;
  const bool negative = field[0] == '-';
  if (negative) field.remove_prefix(1);
  if (field.empty()) return false;
  // Down to the lowest int64 when negative, up to the highest otherwise.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  n = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return true;
}

std::uint32_t Checksum(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

const char* CopyWord(JournalCopy how) {
  switch (how) {
    case JournalCopy::Made: return "made";
    case JournalCopy::Numbered: return "numbered";
    case JournalCopy::Identical: return "identical";
    case JournalCopy::OwnCopy: return "own";
  }
  return "";
}

// Days since 1970-01-01 as a civil date (the proleptic Gregorian calendar).
void CivilDate(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// "20261225-111300.123": sorts as the times do.
std::u16string IdOfTime(std::int64_t nanoseconds) {
  const std::int64_t ms = nanoseconds / 1'000'000;
  const std::int64_t seconds = ms / 1000;
  int year = 0, month = 0, day = 0;
  CivilDate(seconds / 86400, year, month, day);
  const std::int64_t s = seconds % 86400;
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d.%03d", year, month, day,
                static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                static_cast<int>(ms % 1000));
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Makes the folder and the ones above it that are missing.
bool EnsureFolderPath(const std::u16string& folder) {
  const std::u16string path = fs::WithoutTrailingSeparator(folder);
  if (fs::KindOf(path) == fs::EntryKind::Folder) return true;
  for (const std::u16string& part : PathsDownTo(path))
    if (fs::KindOf(part) == fs::EntryKind::Missing)
      Ignore(fs::CreateFolder(part), "whether the folder is there is asked below");
  return fs::KindOf(path) == fs::EntryKind::Folder;
}

}  // namespace

// A record's line as it is built: its number, its kind, its fields, then
// the checksum of all that.
namespace {

// Whether the path has a "." or ".." step.
bool HasDotStep(const std::u16string& path) {
  for (std::size_t at = 0; at + 1 < path.size(); ++at) {
    if (!fs::IsSeparator(path[at]) || path[at + 1] != u'.') continue;
    std::size_t end = at + 2;
    if (end < path.size() && path[end] == u'.') ++end;
    if (end == path.size() || fs::IsSeparator(path[end])) return true;
  }
  return false;
}

// The full path without its "." and ".." steps, where that names the same
// file: a ".." goes back only over a folder that is no link. The undo
// checks every path against the library's by its text, and "lib/a/../a/b"
// lies in the library as much as "lib/a/b" does.
std::u16string WithoutDotSteps(const std::u16string& path) {
  if (!HasDotStep(path)) return path;
  std::size_t root = 0;
  while (root < path.size() && !fs::IsSeparator(path[root])) ++root;
  // A network path's first steps name its server and share: left as it is.
  if (root + 1 >= path.size() || fs::IsSeparator(path[root + 1])) return path;
  ++root;
  std::u16string out = path.substr(0, root);
  std::vector<std::size_t> steps;  // where each kept step begins in out
  for (std::size_t at = root; at <= path.size();) {
    std::size_t end = at;
    while (end < path.size() && !fs::IsSeparator(path[end])) ++end;
    const std::u16string_view step(path.data() + at, end - at);
    if (step == u"..") {
      if (steps.empty() || fs::IsLink(fs::WithoutTrailingSeparator(out))) return path;
      out.resize(steps.back());
      steps.pop_back();
    } else if (!step.empty() && step != u".") {
      steps.push_back(out.size());
      out.append(step);
      if (end < path.size()) out += path[end];
    }
    at = end + 1;
  }
  if (out.size() > root && fs::IsSeparator(out.back()) && !fs::IsSeparator(path.back()))
    out.pop_back();
  return out;
}

// A record as it is built, appended to line: its number, its kind, its
// fields, then the checksum of all that; or, for a step already taken, its
// kind and fields alone, numbered when it is written (Numbered).
struct Record {
  std::string& line;
  std::size_t start = line.size();
  void Begin(std::int64_t stream, std::int64_t sequence, std::string_view kind) {
    Number(stream, sequence);
    Word(kind);
  }
  void BeginBody(std::string_view kind) { Word(kind); }
  void Number(std::int64_t stream, std::int64_t sequence) {
    AppendNumber(stream);
    line += ':';
    AppendNumber(sequence);
  }
  void AppendNumber(std::int64_t n) {
    char text[24];
    char* end = text + sizeof text;
    char* p = end;
    std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    do {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (n < 0) *--p = '-';
    line.append(p, static_cast<std::size_t>(end - p));
  }
  void Field(std::u16string_view text) {
    line += '\t';
    AppendEscaped(line, text);
  }
  // A path as the undo must find it, wherever it runs from.
  void Path(const std::u16string& path) {
    Field(WithoutDotSteps(fs::IsAbsolutePath(path) ? path : fs::FullPath(path)));
  }
  void Field(std::int64_t n) {
    line += '\t';
    AppendNumber(n);
  }
  void Word(std::string_view word) {
    line += '\t';
    line.append(word);
  }
  void Stamp(const fs::FileStamp& stamp) {
    Field(stamp.size);
    Field(stamp.modified);
    Field(static_cast<std::int64_t>(stamp.volume));
    Field(static_cast<std::int64_t>(stamp.index));
  }
  void Finish() {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::uint32_t sum = Checksum(std::string_view(line).substr(start));
    char text[10];
    text[0] = '\t';
    for (int i = 0; i < 8; ++i) text[1 + i] = kHex[(sum >> (28 - 4 * i)) & 0xF];
    text[9] = '\n';
    line.append(text, sizeof text);
  }
  void FinishBody() { line += '\n'; }
};

// Each body of bodies numbered in stream from next on and finished, into out.
void Numbered(std::string& out, std::int64_t stream, std::int64_t& next, std::string_view bodies) {
  out.reserve(out.size() + bodies.size() + bodies.size() / 4);
  for (std::size_t at = 0; at < bodies.size();) {
    const std::size_t end = bodies.find('\n', at);
    Record record{out};
    record.Number(stream, next++);
    out.append(bodies.substr(at, end - at));
    record.Finish();
    at = end + 1;
  }
}

void RenameFields(Record& r, int book, const std::u16string& own, const fs::FileStamp& stamp,
                  const std::u16string& to) {
  r.Field(book);
  r.Path(own);
  r.Stamp(stamp);
  r.Path(to);
}

void CopyFields(Record& r, int book, const std::u16string& from, const std::u16string& to,
                bool over) {
  r.Field(book);
  r.Path(from);
  r.Path(to);
  r.Word(over ? kOver : kFree);
}

// body holding one record of kind, its fields as fill writes them.
template <class Fill>
const std::string& OneRecord(std::string& body, const char* kind, const Fill& fill) {
  body.clear();
  Record r{body};
  r.BeginBody(kind);
  fill(r);
  r.FinishBody();
  return body;
}

}  // namespace

DropJournal::DropJournal() = default;
DropJournal::~DropJournal() = default;

// Adds the time of one call to the journal's own cost.
struct DropJournal::Spent {
  DropJournal& journal;
  std::int64_t start = fs::Now();
  ~Spent() { journal.spent_.fetch_add(fs::Now() - start, std::memory_order_relaxed); }
};

void DropJournal::Append(std::int64_t stream, std::int64_t& next, std::string_view bodies,
                         std::string& scratch) {
  if (bodies.empty()) return;
  scratch.clear();
  Numbered(scratch, stream, next, bodies);
  if (!file_.Append(scratch)) failed_.store(true, std::memory_order_release);
}

bool DropJournal::Start(const std::u16string& stateFolder, const std::u16string& libraryRoot,
                        DropOptions options) {
  const Spent spent{*this};
  if (stateFolder.empty() || !EnsureFolderPath(stateFolder)) return false;
  const std::int64_t now = fs::Now();
  // Two drops in one millisecond: the later takes the next.
  for (std::int64_t ms = 0; ms < 1000 && !file_.IsOpen(); ++ms) {
    id_ = IdOfTime(now + ms * 1'000'000);
    Ignore(file_.Create(JournalPath(stateFolder, id_)), "a name taken: the loop tries the next");
  }
  if (!file_.IsOpen()) return false;
  // Held while the drop runs: an undo of it waits for its end, and no other
  // drop prunes it. A journal that cannot be held is none.
  if (!file_.TryLock()) {
    file_.Close();
    Ignore(fs::RemoveFile(JournalPath(stateFolder, id_)),
           "an empty journal is pruned with the old");
    return false;
  }
  volume_ = 0;
  ownNext_ = 0;
  streams_.store(1, std::memory_order_relaxed);
  failed_.store(false, std::memory_order_release);
  JournalSteps first;
  Record r{first.bodies_};
  r.BeginBody(kMagic);
  r.Word(kVersion);
  r.Field(id_);
  r.Field(now);
  r.Path(libraryRoot);
  r.Field(options.copyToMisc ? 1 : 0);
  r.Field(options.deleteOriginal ? 1 : 0);
  r.FinishBody();
  Append(0, ownNext_, first.bodies_, ownScratch_);
  stateFolder_ = stateFolder;
  if (Failed()) {
    file_.Close();
    Ignore(fs::RemoveFile(JournalPath(stateFolder, id_)),
           "an empty journal is pruned with the old");
    return false;
  }
  open_.store(true, std::memory_order_release);
  return true;
}

void DropJournal::BeforeFlush(JournalSteps& steps, const std::vector<Original>& originals) {
  if (!Started()) return;
  const Spent spent{*this};
  // Told before the flush, so that the flush carries them: no deletion
  // waits for a later write to be known.
  for (const Original& original : originals) {
    Record r{steps.bodies_};
    r.BeginBody("delete");
    r.Field(original.book);
    r.Path(*original.path);
    r.FinishBody();
  }
  Record r{steps.bodies_};
  r.BeginBody("flush");
  r.FinishBody();
  Append(0, ownNext_, steps.bodies_, ownScratch_);
  steps.bodies_.clear();
}

fs::Error DropJournal::AfterFlush(const std::vector<std::uint64_t>& flushedWhole) {
  if (!Started()) return fs::Error::None;
  const Spent spent{*this};
  // On the copies' file system its records went to the disk with them.
  // Asked at the first flush: the settle's thread alone flushes.
  if (volume_ == 0) volume_ = file_.Volume();
  if (volume_ != 0 &&
      std::find(flushedWhole.begin(), flushedWhole.end(), volume_) != flushedWhole.end())
    return fs::Error::None;
  return file_.Sync();
}

void DropJournal::Write(JournalSteps& steps) {
  if (!Started() || steps.Empty()) return;
  const Spent spent{*this};
  Append(0, ownNext_, steps.bodies_, ownScratch_);
  steps.bodies_.clear();
}

void DropJournal::Prune() {
  if (!Started()) return;
  PruneJournals(stateFolder_, kKept, id_);
}

void DropJournal::End(bool finished) {
  if (!Started()) return;
  const Spent spent{*this};
  JournalSteps end;
  Record r{end.bodies_};
  r.BeginBody("end");
  r.Word(finished ? "finished" : "stopped");
  r.FinishBody();
  Append(0, ownNext_, end.bodies_, ownScratch_);
  open_.store(false, std::memory_order_release);
  // Closed, and with it let go: an undo may take it from now on.
  file_.Close();
}

JournalWriter::JournalWriter(DropJournal& journal)
    : journal_(journal),
      stream_(journal.Started() ? journal.streams_.fetch_add(1, std::memory_order_relaxed) : -1) {}

bool JournalWriter::Consume(std::vector<Foreseen>& foreseen, int book, const std::u16string& from,
                            const std::u16string& to) {
  for (std::size_t i = 0; i < foreseen.size(); ++i) {
    if (foreseen[i].book != book) continue;
    const bool same = foreseen[i].from == from && foreseen[i].to == to;
    foreseen.erase(foreseen.begin() + static_cast<std::ptrdiff_t>(i));
    return same;
  }
  return false;
}

void JournalWriter::WillRename(int book, const std::u16string& own, const fs::FileStamp& stamp,
                               const std::u16string& to) {
  if (!journal_.Started()) return;
  if (Consume(renames_, book, own, to)) return;
  const DropJournal::Spent spent{journal_};
  journal_.Append(
      stream_, next_,
      OneRecord(body_, "rename", [&](Record& r) { RenameFields(r, book, own, stamp, to); }),
      scratch_);
}

void JournalWriter::RenamedBack(int book) {
  if (!journal_.Started()) return;
  Record r{steps_.bodies_};
  r.BeginBody("back");
  r.Field(book);
  r.FinishBody();
}

void JournalWriter::WillMakeFolder(const std::u16string& folder) {
  if (!journal_.Started()) return;
  if (const auto known = std::find(folders_.begin(), folders_.end(), folder);
      known != folders_.end()) {
    folders_.erase(known);
    return;
  }
  const DropJournal::Spent spent{journal_};
  body_.clear();
  Record r{body_};
  r.BeginBody("folder");
  r.Path(folder);
  r.FinishBody();
  // Copies foreseen into it are told again after it: a journal cut after
  // its last copy record still knows every folder the copies went in.
  for (const Foreseen& copy : copies_) {
    if (copy.to.size() <= folder.size() || copy.to.compare(0, folder.size(), folder) != 0 ||
        !fs::IsSeparator(copy.to[folder.size()]))
      continue;
    Record again{body_};
    again.BeginBody("copy");
    CopyFields(again, copy.book, copy.from, copy.to, false);
    again.FinishBody();
  }
  journal_.Append(stream_, next_, body_, scratch_);
}

void JournalWriter::WillCopy(int book, const std::u16string& from, const std::u16string& to,
                             bool over) {
  if (!journal_.Started()) return;
  copyBook_ = book;
  copyTarget_ = to;
  if (Consume(copies_, book, from, to) && !over) return;
  const DropJournal::Spent spent{journal_};
  journal_.Append(stream_, next_,
                  OneRecord(body_, "copy", [&](Record& r) { CopyFields(r, book, from, to, over); }),
                  scratch_);
}

void JournalWriter::Copied(int book, const std::u16string& copy, JournalCopy how,
                           const fs::FileIdentity* made) {
  if (!journal_.Started()) return;
  // Its copy placed (or found: its own), the book has no copy left to try,
  // and no "uncopied" may follow this record.
  std::erase_if(copies_, [&](const Foreseen& foreseen) { return foreseen.book == book; });
  const DropJournal::Spent spent{journal_};
  // Who the copy is, asked again only where the copy did not tell.
  fs::FileIdentity identity;
  if (made)
    identity = *made;
  else if (!fs::IdentityOf(copy, identity))
    identity = {};
  Record r{steps_.bodies_};
  r.BeginBody("copied");
  r.Field(book);
  r.Word(CopyWord(how));
  if (copyBook_ == book && copyTarget_ == copy)
    r.Word(kSameCopy);
  else
    r.Path(copy);
  r.Stamp(identity.stamp);
  r.Field(identity.changed);
  r.FinishBody();
}

void JournalWriter::ForeseeRename(int book, const std::u16string& own, const fs::FileStamp& stamp,
                                  const std::u16string& to) {
  if (!journal_.Started()) return;
  Record r{foreseenBodies_.bodies_};
  r.BeginBody("rename");
  RenameFields(r, book, own, stamp, to);
  r.FinishBody();
  heldRenames_.push_back({book, own, to});
}

void JournalWriter::ForeseeCopy(int book, const std::u16string& from, const std::u16string& to) {
  if (!journal_.Started()) return;
  Record r{foreseenBodies_.bodies_};
  r.BeginBody("copy");
  CopyFields(r, book, from, to, false);
  r.FinishBody();
  heldCopies_.push_back({book, from, to});
}

void JournalWriter::ForeseeFolder(const std::u16string& folder) {
  if (!journal_.Started()) return;
  Record r{foreseenFolders_.bodies_};
  r.BeginBody("folder");
  r.Path(folder);
  r.FinishBody();
  heldFolders_.push_back(folder);
}

void JournalWriter::WriteForeseen() {
  if (foreseenBodies_.Empty() && foreseenFolders_.Empty()) return;
  const DropJournal::Spent spent{journal_};
  foreseenFolders_.Add(std::move(foreseenBodies_));
  journal_.Append(stream_, next_, foreseenFolders_.bodies_, scratch_);
  foreseenFolders_.bodies_.clear();
  for (std::u16string& f : heldFolders_) folders_.push_back(std::move(f));
  heldFolders_.clear();
  for (Foreseen& f : heldRenames_) renames_.push_back(std::move(f));
  for (Foreseen& f : heldCopies_) copies_.push_back(std::move(f));
  heldRenames_.clear();
  heldCopies_.clear();
}

JournalIntent JournalWriter::HandOverCopy(int book) {
  JournalIntent handed;
  for (std::size_t i = 0; i < copies_.size(); ++i)
    if (copies_[i].book == book) {
      handed = std::move(copies_[i]);
      copies_.erase(copies_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  return handed;
}

void JournalWriter::TakeOverCopy(JournalIntent copy) {
  if (copy.book != 0 && journal_.Started()) copies_.push_back(std::move(copy));
}

std::u16string JournalWriter::HandOverFolder(const std::u16string& folder) {
  const auto known = std::find(folders_.begin(), folders_.end(), folder);
  if (known == folders_.end()) return {};
  std::u16string handed = std::move(*known);
  folders_.erase(known);
  return handed;
}

void JournalWriter::TakeOverFolder(std::u16string folder) {
  if (!folder.empty() && journal_.Started()) folders_.push_back(std::move(folder));
}

void JournalWriter::VoidCopies(int book, bool all) {
  for (std::size_t i = 0; i < copies_.size();) {
    if (!all && copies_[i].book != book) {
      ++i;
      continue;
    }
    // The copy never tried: the undo must not take whatever stands at its
    // name for one the drop made.
    Record r{steps_.bodies_};
    r.BeginBody("uncopied");
    r.Field(copies_[i].book);
    r.FinishBody();
    copies_.erase(copies_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

JournalSteps JournalWriter::TakeSteps(int book) {
  for (std::size_t i = 0; i < renames_.size(); ++i)
    if (renames_[i].book == book) {
      renames_.erase(renames_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  VoidCopies(book, false);
  JournalSteps taken;
  taken.bodies_.swap(steps_.bodies_);
  return taken;
}

JournalSteps JournalWriter::TakeRest() {
  renames_.clear();
  VoidCopies(0, true);
  JournalSteps taken;
  taken.bodies_.swap(steps_.bodies_);
  return taken;
}

namespace {

// One line of a journal taken apart; false when it is not a whole record.
bool SplitRecord(std::string_view line, std::unordered_map<std::int64_t, std::int64_t>& streams,
                 std::vector<std::string_view>& fields) {
  const std::size_t last = line.rfind('\t');
  if (last == std::string_view::npos || line.size() - last != 9) return false;
  std::uint32_t sum = 0;
  for (const char c : line.substr(last + 1)) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    sum = sum * 16 + static_cast<std::uint32_t>(d);
  }
  if (sum != Checksum(line.substr(0, last))) return false;
  fields.clear();
  std::string_view rest = line.substr(0, last);
  for (;;) {
    const std::size_t tab = rest.find('\t');
    fields.push_back(rest.substr(0, tab));
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // Each thread's records come in their own order, none left out.
  const std::size_t colon = fields[0].find(':');
  std::int64_t stream = -1, n = -1;
  if (fields.size() < 2 || colon == std::string_view::npos ||
      !ParseNumber(fields[0].substr(0, colon), stream) ||
      !ParseNumber(fields[0].substr(colon + 1), n) || stream < 0)
    return false;
  return streams[stream]++ == n;
}

// The fields of one record turned into what they say.
class RecordReader {
 public:
  explicit RecordReader(const std::vector<std::string_view>& fields) : fields_(fields) {}
  bool Count(std::size_t n) const { return fields_.size() == n + 2; }
  bool Text(std::size_t i, std::u16string& out) const { return Unescape(fields_[i + 2], out); }
  bool Number(std::size_t i, std::int64_t& out) const { return ParseNumber(fields_[i + 2], out); }
  bool Unsigned(std::size_t i, std::uint64_t& out) const {
    std::int64_t n = 0;
    if (!Number(i, n)) return false;
    out = static_cast<std::uint64_t>(n);
    return true;
  }
  bool Flag(std::size_t i, bool& out) const {
    if (fields_[i + 2] != "0" && fields_[i + 2] != "1") return false;
    out = fields_[i + 2] == "1";
    return true;
  }
  std::string_view Word(std::size_t i) const { return fields_[i + 2]; }

 private:
  const std::vector<std::string_view>& fields_;
};

bool ReadStamp(const RecordReader& r, std::size_t i, fs::FileStamp& stamp) {
  return r.Number(i, stamp.size) && r.Number(i + 1, stamp.modified) &&
         r.Unsigned(i + 2, stamp.volume) && r.Unsigned(i + 3, stamp.index);
}

bool ParseCopyWord(std::string_view word, JournalCopy& how) {
  for (const JournalCopy h :
       {JournalCopy::Made, JournalCopy::Numbered, JournalCopy::Identical, JournalCopy::OwnCopy})
    if (word == CopyWord(h)) {
      how = h;
      return true;
    }
  return false;
}

// Applies one record after the header; false when it makes no sense.
// What reading a journal keeps while it reads.
struct Reading {
  std::unordered_map<std::int64_t, std::size_t> numbers;
  // Where a path goes that is read and not kept.
  std::u16string scratch;
  // Whether the books' paths are kept.
  bool paths = true;
};

bool ApplyRecord(std::string_view kind, const RecordReader& r, JournalledDrop& drop,
                 Reading& reading) {
  // A book's path, read and checked, and kept where asked for.
  const auto path = [&](std::size_t i, std::u16string& into) {
    return r.Text(i, reading.paths ? into : reading.scratch);
  };
  // After the end only a book read ahead gets its own name back, and an
  // undo tells what it took back.
  if (drop.ended && kind != "undone" && kind != "back" && kind != "restored") return false;
  if (kind == "folder") {
    std::u16string folder;
    if (!r.Count(1) || !r.Text(0, folder)) return false;
    drop.folders.push_back(std::move(folder));
    return true;
  }
  if (kind == "flush") return r.Count(0);
  if (kind == "end") {
    if (!r.Count(1) || (r.Word(0) != "finished" && r.Word(0) != "stopped")) return false;
    drop.ended = true;
    drop.finished = r.Word(0) == "finished";
    return true;
  }
  if (kind == "undone") {
    std::int64_t when = 0;
    if (!r.Count(1) || !r.Number(0, when) || drop.undone) return false;
    drop.undone = true;
    drop.ended = true;
    return true;
  }
  if (drop.undone) return false;
  std::int64_t number = 0;
  if (r.Count(0) || !r.Number(0, number) || number < 0 || number > INT32_MAX) return false;
  const auto [known, fresh] = reading.numbers.try_emplace(number, drop.books.size());
  if (fresh) {
    // An undo tells only of books the drop told of.
    if (kind == "restored") return false;
    drop.books.emplace_back().book = static_cast<int>(number);
  }
  JournalledBook& book = drop.books[known->second];
  if (kind == "restored") {
    if (!r.Count(2) || !path(1, book.restoredAt) || book.restored) return false;
    book.restored = true;
    return true;
  }
  // Nothing of a book follows its undo but another's.
  if (book.restored) return false;
  if (kind == "rename") {
    std::u16string own, to;
    if (!r.Count(7) || !path(1, own) || !ReadStamp(r, 2, book.ownStamp) || !path(6, to))
      return false;
    if (!book.own.empty() && book.own != own) return false;
    book.own = std::move(own);
    // Renamed in place and then moved into the library: a drop killed
    // between the move's record and the move leaves it at the first name.
    // A rename to its own name, or to where it lay before the last intent,
    // tells that intent was never carried out: the name it named may be
    // another link of the book, never a place it was left at.
    if (to == book.own || (!book.renamedBefore.empty() && to == book.renamedBefore))
      book.renamedBefore.clear();
    else if (book.renamed && !book.renamedBack)
      book.renamedBefore = std::move(book.renamedTo);
    book.renamedTo = std::move(to);
    book.renamed = true;
    book.renamedBack = false;
    return true;
  }
  if (kind == "back") {
    if (!r.Count(1) || !book.renamed) return false;
    book.renamedBack = true;
    return true;
  }
  if (kind == "copy") {
    std::u16string from;
    if ((!r.Count(3) && !r.Count(4)) || !path(1, from) || !path(2, book.copyTarget)) return false;
    // Journals before the word tell nothing of the name.
    book.copyToFreeName = false;
    if (r.Count(4)) {
      if (r.Word(3) != kFree && r.Word(3) != kOver) return false;
      book.copyToFreeName = r.Word(3) == kFree;
    }
    if (book.own.empty()) book.own = std::move(from);
    book.copyTried = true;
    return true;
  }
  if (kind == "uncopied") {
    // The copy last announced was never tried.
    if (!r.Count(1) || book.copied) return false;
    book.copyTried = book.copyToFreeName = false;
    book.copyTarget.clear();
    return true;
  }
  if (kind == "copied") {
    if (!r.Count(8) || !ParseCopyWord(r.Word(1), book.how) ||
        !ReadStamp(r, 3, book.copyIdentity.stamp) || !r.Number(7, book.copyIdentity.changed))
      return false;
    if (r.Word(2) != kSameCopy) {
      if (!path(2, book.copy)) return false;
    } else if (book.copyTried) {
      book.copy = book.copyTarget;
    } else {
      return false;
    }
    // An own copy was dropped from the library itself: it is its own path.
    if (book.own.empty()) book.own = book.copy;
    book.copied = true;
    return true;
  }
  if (kind == "delete") {
    // Only the book itself, where the drop left it, is deleted.
    std::u16string& deleted = reading.scratch;
    if (!r.Count(2) || !r.Text(1, deleted) || !book.copied) return false;
    if (reading.paths && deleted != book.own && !(book.renamed && deleted == book.renamedTo))
      return false;
    book.deleteAnnounced = true;
    return true;
  }
  return false;
}

}  // namespace

JournalState ReadJournal(const std::u16string& path, JournalledDrop& drop, bool paths) {
  drop = {};
  std::string bytes;
  if (!fs::ReadWholeFile(path, bytes)) return JournalState::Unreadable;
  return ParseJournal(std::move(bytes), path, drop, paths);
}

JournalState ParseJournal(std::string bytes, const std::u16string& path, JournalledDrop& drop,
                          bool paths) {
  drop = {};
  // An append cut off by a kill ends at a multiple of the page size: the
  // records it had were not yet in the file when their steps were to begin.
  const bool cutAtPage = bytes.size() % 4096 == 0;
  // Written through memory by an earlier build killed while it ran: zeros
  // after its records, and in place of the rest of a record that was cut
  // off midway, whose start goes with them: its step had not begun.
  const bool zeros = bytes.find('\0') != std::string::npos;
  if (zeros) {
    std::string kept;
    kept.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
      const std::size_t zero = std::min(bytes.find('\0', i), bytes.size());
      kept.append(bytes, i, zero - i);
      if (zero == bytes.size()) break;
      const std::size_t line = kept.rfind('\n');
      kept.resize(line == std::string::npos ? 0 : line + 1);
      i = bytes.find_first_not_of('\0', zero);
      if (i == std::string::npos) break;
    }
    bytes = std::move(kept);
  }
  std::string_view rest = bytes;
  std::vector<std::string_view> fields;
  Reading reading;
  reading.paths = paths;
  // A book takes a few hundred bytes of records.
  reading.numbers.reserve(bytes.size() / 512);
  std::unordered_map<std::int64_t, std::int64_t> streams;
  for (std::int64_t sequence = 0; !rest.empty(); ++sequence) {
    const std::size_t end = rest.find('\n');
    // A record always ends its line: anything after the last one was cut,
    // by a kill midway through an append or by hand.
    if (end == std::string_view::npos) {
      if (cutAtPage && !zeros && sequence > 0) break;
      return JournalState::Damaged;
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (sequence == 0) {
      // The version is told before anything else is trusted.
      const std::string head = "0:0\t" + std::string(kMagic) + "\t";
      if (line.substr(0, head.size()) != head) return JournalState::Damaged;
      const std::string_view after = line.substr(head.size());
      if (after.substr(0, after.find('\t')) != kVersion) return JournalState::UnknownVersion;
    }
    if (!SplitRecord(line, streams, fields)) return JournalState::Damaged;
    const RecordReader r(fields);
    if (sequence == 0) {
      if (!r.Count(6) || !r.Text(1, drop.id) || !r.Number(2, drop.time) ||
          !r.Text(3, drop.library) || !r.Flag(4, drop.toMisc) || !r.Flag(5, drop.deleteOriginal))
        return JournalState::Damaged;
    } else if (!ApplyRecord(fields[1], r, drop, reading)) {
      return JournalState::Damaged;
    }
  }
  if (streams.empty()) return JournalState::Damaged;
  for (const auto& [stream, records] : streams) drop.streams = std::max(drop.streams, stream + 1);
  if (path.empty()) return JournalState::Read;
  // A journal renamed is one edited: its name is its drop's.
  const std::u16string name = JournalPath(u"", drop.id);
  if (path.size() < name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0)
    return JournalState::Damaged;
  if (path.size() > name.size() && !fs::IsSeparator(path[path.size() - name.size() - 1]))
    return JournalState::Damaged;
  return JournalState::Read;
}

std::u16string JournalPath(const std::u16string& stateFolder, const std::u16string& id) {
  return stateFolder + id + std::u16string(kSuffix);
}

std::vector<std::u16string> KeptJournalIds(const std::u16string& stateFolder) {
  std::vector<std::u16string> ids;
  fs::FolderListing folder;
  if (!folder.OpenRoot(stateFolder)) return ids;
  fs::FolderEntry entry;
  while (folder.Next(entry)) {
    if (entry.isFolder) continue;
    const std::u16string name = folder.EntryName();
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix))
      ids.push_back(name.substr(0, name.size() - kSuffix.size()));
  }
  // The ids are times written out: in name order they are the oldest first.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void PruneJournals(const std::u16string& stateFolder, std::size_t kept,
                   const std::u16string& ownId) {
  const std::vector<std::u16string> ids = KeptJournalIds(stateFolder);
  std::size_t over = 0;
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    // The caller's own, held by it and over now, counts.
    if (*id == ownId) {
      ++over;
      continue;
    }
    const std::u16string path = JournalPath(stateFolder, *id);
    // Held while it goes: an undo that starts meanwhile finds it gone.
    fs::AppendOnlyFile journal;
    if (!journal.OpenExisting(path) || !journal.TryLock()) continue;
    if (++over > kept) Ignore(fs::RemoveFile(path), "one that stays is pruned at the next end");
  }
}

bool UndoRecords::Restored(int book, const std::u16string& at) {
  std::string line;
  Record record{line};
  record.Begin(stream_, next_++, "restored");
  record.Field(book);
  record.Field(at);
  record.Finish();
  return journal_.Append(line);
}

bool UndoRecords::Undone() {
  std::string line;
  Record record{line};
  record.Begin(stream_, next_++, "undone");
  record.Field(fs::Now());
  record.Finish();
  return journal_.Append(line) && journal_.Sync() == fs::Error::None;
}

std::u16string UtcTimeText(std::int64_t nanoseconds) {
  const std::u16string id = IdOfTime(nanoseconds);
  // "20261225-111300.123" → "2026-12-25 11:13:00 UTC"
  return id.substr(0, 4) + u"-" + id.substr(4, 2) + u"-" + id.substr(6, 2) + u" " +
         id.substr(9, 2) + u":" + id.substr(11, 2) + u":" + id.substr(13, 2) + u" UTC";
}

}  // namespace tomeshift
