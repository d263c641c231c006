/*
 * Pulls the author's first and last name and the title out of a book by searching its lines for
 * tags, stopping at the line that yields a title. ReadBookHeader takes the first line through
 * LineReader, lets TextModeOfFirstLine choose between byte lines and UTF-16 units, and hands the
 * reader to the matching scan. HeaderScan keeps the fields across lines; a value is located in the
 * raw line first, then decoded, cleared of references and trimmed. Lines are searched one at a
 * time, so an element must open and close on one line to be found. ApplyDefaults comes last, as an
 * empty field means "not found yet" until then.
 */
#include "filing/book_header.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "filing/book_source.h"
#include "platform/utf8.h"

namespace tomeshift {

namespace {

// Big enough for a typical header, small enough that a book is never read whole.
constexpr std::size_t kReadBuffer = 16 * 1024;
// Most titles end within the first few hundred bytes: the first read is small.
constexpr std::size_t kFirstRead = 4 * 1024;

// Cuts a file into lines: LF, CR, CR LF and NUL end a line, and so does the
// end of the file (a read error counts as the end).
class LineReader {
 public:
  explicit LineReader(BookSource& source) : source_(source), buffer_(kReadBuffer) {}

  // May read from the source: a used-up buffer is refilled to learn whether anything follows.
  bool AtEnd() { return pos_ == end_ && !Fill(); }

  // Leaves an empty line both for a blank line and at the end of the book, so callers ask AtEnd
  // first to tell them apart.
  void ReadByteLine(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == end_ && !Fill()) return;
      const char* begin = buffer_.data() + pos_;
      const char* stop = buffer_.data() + end_;
      const char* p = std::find_if(begin, stop, [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
      line.append(begin, p);
      pos_ = static_cast<std::size_t>(p - buffer_.data());
      // No line end in this buffer: what was copied stays in line, and the next round refills and
      // appends to it.
      if (p == stop) continue;
      ++pos_;
      // CR is tested before Fill, which overwrites the buffer p points into. An LF that opens the
      // next buffer still belongs to this CR; without the refill it would show up as an extra
      // empty line.
      if (*p == '\r' && (pos_ < end_ || Fill()) && buffer_[pos_] == '\n') ++pos_;
      return;
    }
  }

  // Works on whole units, since a 0x0A or 0x00 byte may be half of some other character. The byte
  // order must stay the same for the whole book, as a unit peeked at is kept already assembled.
  void ReadUnitLine(std::u16string& line, bool bigEndian) {
    line.clear();
    while (auto unit = NextUnit(bigEndian)) {
      if (*unit == u'\n' || *unit == u'\0') return;
      if (*unit == u'\r') {
        if (auto next = PeekUnit(bigEndian); next && *next == u'\n') NextUnit(bigEndian);
        return;
      }
      line += *unit;
    }
  }

  void SkipBytes(std::size_t n) {
    while (n-- > 0 && !AtEnd()) ++pos_;
  }

 private:
  // To be called when pos_ has reached end_: it overwrites the buffer, and unread bytes would be
  // lost. The first call asks for 4096 bytes, later ones for 16384. A read of 0 bytes sets eof_,
  // after which the source is not asked again.
  bool Fill() {
    if (eof_) return false;
    pos_ = 0;
    end_ = source_.Read(buffer_.data(), filled_ ? buffer_.size() : kFirstRead);
    filled_ = true;
    eof_ = end_ == 0;
    return !eof_;
  }

  std::optional<int> NextByte() {
    if (AtEnd()) return std::nullopt;
    return static_cast<unsigned char>(buffer_[pos_++]);
  }

  // Goes through NextByte for both halves, so a unit split between two buffers comes out intact.
  // The bytes 1F 04 give 0x041F in little-endian order and 0x1F04 in big-endian order.
  std::optional<char16_t> NextUnit(bool bigEndian) {
    if (pending_) return std::exchange(pending_, std::nullopt);
    const auto a = NextByte();
    const auto b = a ? NextByte() : std::nullopt;
    if (!b) return std::nullopt;  // a lone last byte is no character
    return static_cast<char16_t>(bigEndian ? (*a << 8) | *b : (*b << 8) | *a);
  }

  std::optional<char16_t> PeekUnit(bool bigEndian) {
    if (!pending_) pending_ = NextUnit(bigEndian);
    return pending_;
  }

  // Held by reference: the source must outlive the reader.
  BookSource& source_;
  std::vector<char> buffer_;
  // The unread bytes are [pos_, end_) of the buffer; equal positions mean it is used up.
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false, filled_ = false;
  // A unit already taken from the buffer by PeekUnit; NextUnit hands it out before reading
  // further.
  std::optional<char16_t> pending_;
};

// --- UTF-8 ---

using utf8::AppendUtf16;

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    const std::size_t n = utf8::Sequence(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Reserving one unit per byte is enough: sequences of one to three bytes become one unit, those of
// four become two. A bad byte would become U+FFFD and be stepped over singly, so the loop advances
// on any input.
std::u16string DecodeValidUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0xFFFD;
    const std::size_t n = utf8::Sequence(s, i, c);
    AppendUtf16(out, n ? c : 0xFFFD);
    i += n ? n : 1;
  }
  return out;
}

// --- Encoding declaration ---

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

// The whole name must match apart from ASCII case. None for a name outside the table, "utf-8"
// included, which leaves the caller's default page in place.
std::optional<text::CodePage> CodePageNamed(std::string_view name) {
  static const struct {
    const char* name;
    text::CodePage page;
  } kNames[] = {
      {"windows-1251", text::CodePage::Windows1251}, {"cp1251", text::CodePage::Windows1251},
      {"koi8-r", text::CodePage::Koi8R},             {"koi8-u", text::CodePage::Koi8U},
      {"cp866", text::CodePage::Cp866},              {"ibm866", text::CodePage::Cp866},
      {"iso-8859-5", text::CodePage::Iso8859_5},     {"windows-1252", text::CodePage::Windows1252},
      {"cp1252", text::CodePage::Windows1252},       {"iso-8859-1", text::CodePage::Iso8859_1},
      {"latin1", text::CodePage::Iso8859_1},
  };
  const std::string lower = Lower(name);
  for (const auto& entry : kNames)
    if (lower == entry.name) return entry.page;
  return std::nullopt;
}

// The value of encoding="..." (or '...') in the line, if any.
std::optional<std::string> DeclaredEncoding(std::string_view line) {
  // Lowering changes ASCII letters one for one, so positions found in the copy hold in the line
  // itself, from which the value is cut in its own letter case.
  const std::string lower = Lower(line);
  for (std::size_t at = lower.find("encoding"); at != std::string::npos;
       at = lower.find("encoding", at + 1)) {
    std::size_t i = at + 8;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || (line[i] != '"' && line[i] != '\'')) continue;
    // The closing quote must be of the kind that opened the value.
    const std::size_t close = line.find(line[i], i + 1);
    if (close == std::string_view::npos) continue;
    return std::string(line.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

// --- Tags and references ---

template <typename Char>
bool IsNameChar(Char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

template <typename Char>
bool IsSpace(Char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

template <typename Char>
std::basic_string<Char> Widen(std::u16string_view ascii) {
  return std::basic_string<Char>(ascii.begin(), ascii.end());
}

// Positions [begin, end) of the value of the first element `tag` on the line.
template <typename Char>
std::optional<std::pair<std::size_t, std::size_t>> FindTagValue(std::basic_string_view<Char> line,
                                                                std::u16string_view tag) {
  // On "<book-title>War</book-title>" the name is found at 1, lt is 0, i and gt are 11, and the
  // closing tag starts at 15: the result is [12, 15).
  const std::basic_string<Char> name = Widen<Char>(tag);
  // The first '>' at or after the last place searched from: many "<tag/"
  // openings on one line must not each search the rest of the line again.
  std::size_t gt = line.npos;
  // Needed beside gt, whose starting value npos is not below i and would pass for a search that
  // found nothing.
  bool gtSearched = false;
  for (std::size_t at = line.find(name); at != line.npos; at = line.find(name, at + 1)) {
    if (at == 0) continue;
    // The opening tag: "<tag" or "<prefix:tag".
    std::size_t lt = at - 1;
    if (line[lt] == ':') {
      // Steps back over the prefix: in "<fb:book-title>" the colon is at 3, p stops at 1 and lt
      // becomes 0. An empty prefix, or one with nothing before it, is no tag.
      std::size_t p = lt;
      while (p > 0 && IsNameChar(line[p - 1])) --p;
      if (p == lt || p == 0) continue;
      lt = p - 1;
    }
    if (line[lt] != '<') continue;
    std::size_t i = at + name.size();
    if (i >= line.size()) return std::nullopt;
    if (line[i] != '>' && line[i] != '/' && !IsSpace(line[i])) continue;  // a longer name
    if (!gtSearched || gt < i) {
      gt = line.find(Char('>'), i);
      gtSearched = true;
    }
    // With no '>' from here on, no later opening tag on the line can be complete either.
    if (gt == line.npos) return std::nullopt;
    if (line[gt - 1] == '/') continue;  // <tag/> holds nothing
    // The name with its prefix: an element opened as "fb:book-title" is closed by
    // "</fb:book-title" and not by "</book-title".
    const std::basic_string_view<Char> qualified = line.substr(lt + 1, at + name.size() - lt - 1);
    std::basic_string<Char> closing{Char('<'), Char('/')};
    closing.append(qualified);
    for (std::size_t c = line.find(closing, gt + 1); c != line.npos;
         c = line.find(closing, c + 1)) {
      std::size_t k = c + closing.size();
      while (k < line.size() && IsSpace(line[k])) ++k;
      // Spaces may stand before the '>', but a longer name such as "</book-titles>" does not close
      // the element.
      if (k < line.size() && line[k] == '>') return std::make_pair(gt + 1, c);
    }
    // The first opening tag that holds something decides: if it is not closed on this line, later
    // ones are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<char32_t> NumericReference(std::u16string_view digits) {
  int base = 10;
  if (!digits.empty() && (digits[0] == u'x' || digits[0] == u'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  // Eight digits at most keep the sum within 32 bits: even "xFFFFFFFF" fits, so the range check
  // below sees the true value and not a wrapped one.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  char32_t value = 0;
  for (char16_t c : digits) {
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return std::nullopt;
    value = value * static_cast<char32_t>(base) + static_cast<char32_t>(d);
  }
  // Zero, surrogates and values past U+10FFFF are no characters for a text; the caller then keeps
  // the reference as written.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

std::u16string DecodeReferences(std::u16string_view text) {
  static const struct {
    std::u16string_view name;
    char16_t c;
  } kEntities[] = {{u"amp", u'&'}, {u"lt", u'<'}, {u"gt", u'>'}, {u"quot", u'"'}, {u"apos", u'\''}};
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'&') {
      out += text[i];
      continue;
    }
    // A reference is short: looking further would make a line of '&' quadratic.
    const std::size_t near = text.substr(i + 1, 12).find(u';');
    // near counts from i + 1. In "a&amp;b" i is 1 and near is 3, so the semicolon is at 5 and the
    // body is "amp".
    const std::size_t semicolon = near == text.npos ? text.npos : i + 1 + near;
    if (semicolon == text.npos) {
      out += text[i];
      continue;
    }
    const std::u16string_view body = text.substr(i + 1, semicolon - i - 1);
    std::optional<char32_t> decoded;
    if (!body.empty() && body[0] == u'#') {
      decoded = NumericReference(body.substr(1));
    } else {
      for (const auto& entity : kEntities)
        if (body == entity.name) decoded = entity.c;
    }
    if (!decoded) {
      out += text[i];  // unknown: kept as written
      continue;
    }
    AppendUtf16(out, *decoded);
    // Goes on after the semicolon, so decoded text is not decoded again: "&amp;lt;" becomes
    // "&lt;", not "<".
    i = semicolon;
  }
  return out;
}

// --- The scan ---

struct HeaderScan {
  BookHeader header;

  bool TitleFound() const { return !header.Title.empty(); }

  template <typename Decode, typename Char>
  void Take(std::basic_string_view<Char> line, Decode decode) {
    // All three fields are tried before the caller asks TitleFound, so names on the title's own
    // line still count, even after it.
    Fill(header.FirstName, line, u"first-name", decode);
    Fill(header.LastName, line, u"last-name", decode);
    Fill(header.Title, line, u"book-title", decode);
  }

  template <typename Decode, typename Char>
  static void Fill(std::u16string& field, std::basic_string_view<Char> line,
                   std::u16string_view tag, Decode& decode) {
    // The first value that is not empty after trimming wins. One of spaces alone leaves the field
    // open for a later line.
    if (!field.empty()) return;
    const auto range = FindTagValue(line, tag);
    if (!range) return;
    field = TrimSpaces(DecodeReferences(decode(line.substr(range->first, range->second - range->first))));
  }
};

void ApplyDefaults(BookHeader& header) {
  // Must come before the defaults are filled in, or it would be true for every book.
  header.Found = !header.FirstName.empty() || !header.LastName.empty() || !header.Title.empty();
  if (header.FirstName.empty()) header.FirstName = u"_";
  if (header.LastName.empty()) header.LastName = u"noauthor";
  if (header.Title.empty()) header.Title = u"notitle";
}

void ScanByteLines(LineReader& reader, std::string& line, const TextMode& mode, HeaderScan& scan) {
  for (bool first = true;; first = false) {
    std::string_view view = line;
    if (first && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
    // Whether the line is UTF-8 is asked only once a tag was found on it.
    std::optional<bool> utf8;
    // The whole line is judged, not the value alone: a short value in a single-byte code page can
    // pass for UTF-8 by chance, which the rest of the line may disprove. The answer is kept for
    // the line's other fields.
    scan.Take(view, [&](std::string_view value) {
      if (!utf8) utf8 = IsValidUtf8(view);
      return *utf8 ? DecodeValidUtf8(value) : text::DecodeSingleByte(value, mode.singleByte);
    });
    if (scan.TitleFound() || reader.AtEnd()) return;
    reader.ReadByteLine(line);
  }
}

// UTF-16 as UTF-8 is read: a half of a surrogate pair alone becomes U+FFFD,
// so no name carries what a file system may refuse.
std::u16string WellFormedUtf16(std::u16string_view units) {
  std::u16string out(units);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool high = out[i] >= 0xD800 && out[i] <= 0xDBFF;
    // A proper pair is stepped over as one: D83D DE00 stays, while D83D 0041 becomes FFFD 0041.
    if (high && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) ++i;
    else if (high || (out[i] >= 0xDC00 && out[i] <= 0xDFFF)) out[i] = 0xFFFD;
  }
  return out;
}

void ScanUnitLines(LineReader& reader, bool bigEndian, HeaderScan& scan) {
  std::u16string line;
  while (!scan.TitleFound() && !reader.AtEnd()) {
    reader.ReadUnitLine(line, bigEndian);
    scan.Take(std::u16string_view(line), WellFormedUtf16);
  }
}

}  // namespace

std::u16string TrimSpaces(std::u16string_view text) {
  const auto first = text.find_first_not_of(u' ');
  // Text of spaces alone ends here, so the search from the back below always finds something.
  if (first == text.npos) return {};
  return std::u16string(text.substr(first, text.find_last_not_of(u' ') - first + 1));
}

// A UTF-16 mark outranks a declared encoding. An unknown or absent declaration leaves the host's
// code page, which matters just for lines that are not valid UTF-8.
TextMode TextModeOfFirstLine(std::string_view firstLine) {
  TextMode mode;
  if (firstLine.substr(0, 2) == "\xFF\xFE") {
    mode.units = TextMode::Units::Utf16LittleEndian;
  } else if (firstLine.substr(0, 2) == "\xFE\xFF") {
    mode.units = TextMode::Units::Utf16BigEndian;
  } else if (const auto declared = DeclaredEncoding(firstLine)) {
    if (const auto page = CodePageNamed(*declared)) mode.singleByte = *page;
  }
  return mode;
}

TextMode ProbeTextMode(const std::u16string& path) {
  fs::ReadOnlyFile book;
  book.Open(path);
  const auto source = OpenBookSource(book, path);
  if (!source) return {};
  LineReader reader(*source);
  std::string line;
  if (!reader.AtEnd()) reader.ReadByteLine(line);
  return TextModeOfFirstLine(line);
}

std::u16string DecodeLine(std::string_view bytes, text::CodePage singleByte) {
  return IsValidUtf8(bytes) ? DecodeValidUtf8(bytes) : text::DecodeSingleByte(bytes, singleByte);
}

// Takes text already decoded and, unlike the header scan, does not trim it. An empty result means
// either no such element or an empty one.
std::u16string ExtractTagText(std::u16string_view line, std::u16string_view tag) {
  const auto range = FindTagValue(line, tag);
  if (!range) return {};
  return DecodeReferences(line.substr(range->first, range->second - range->first));
}

BookHeader ReadBookHeader(const std::u16string& path) {
  fs::ReadOnlyFile book;
  book.Open(path);
  return ReadBookHeader(book, path);
}

BookHeader ReadBookHeader(fs::ReadOnlyFile& book, const std::u16string& path) {
  HeaderScan scan;
  if (auto source = OpenBookSource(book, path)) {
    LineReader reader(*source);
    if (!reader.AtEnd()) {
      // The first line is read once: it decides the mode and is scanned too.
      std::string line;
      reader.ReadByteLine(line);
      const TextMode mode = TextModeOfFirstLine(line);
      // A byte line ends at a NUL, which in UTF-16 is half of a character: "<" in little-endian
      // order is 3C 00. The reader may thus stand in the middle of a unit, so UTF-16 is read again
      // from a new source.
      if (mode.units == TextMode::Units::Bytes) {
        ScanByteLines(reader, line, mode, scan);
      } else if ((source = OpenBookSource(book, path))) {
        // The first reader refers to the source just replaced and must not be used from here on.
        LineReader unitReader(*source);
        unitReader.SkipBytes(2);  // the byte-order mark
        ScanUnitLines(unitReader, mode.units == TextMode::Units::Utf16BigEndian, scan);
      }
    }
  }
  // Reached also when no source could be opened or the book is empty: the header then holds the
  // defaults, with Found false.
  ApplyDefaults(scan.header);
  return scan.header;
}

}  // namespace tomeshift
