#include "filing/book/book_header.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/utf8.h"

namespace tomeshift {

namespace {

template <typename Char>
using String = std::basic_string<Char>;
template <typename Char>
using View = std::basic_string_view<Char>;

// Big enough for a typical header, small enough that a book is never read whole.
constexpr std::size_t kReadBuffer = 16 * 1024;
// Most headers end within the first few KiB: the first read is small, and
// the encoding declaration is looked for in it.
constexpr std::size_t kFirstRead = 4 * 1024;
// Bytes turned into units at a time.
constexpr std::size_t kSlice = 512;
// Longer element names are none of those the header is read from.
constexpr std::size_t kMaxNameUnits = 64;

// The start of a book's text, in buffered reads, never more than
// kMaxHeaderBytes in all.
class HeaderBytes {
 public:
  // Not zeroed: every byte used is read first, and filing thousands of
  // books would fill it once per book.
  explicit HeaderBytes(BookSource& source)
      : source_(source), buffer_(std::make_unique_for_overwrite<char[]>(kReadBuffer)) {}

  // The next bytes, as many as asked where the text has them, so that the
  // first piece holds the whole start of the first line; empty at the end of
  // the text or of the header's bound.
  std::string_view Next() {
    const std::size_t want = std::min(left_, first_ ? kFirstRead : kReadBuffer);
    first_ = false;
    std::size_t got = 0;
    while (got < want) {
      const std::size_t n = source_.Read(buffer_.get() + got, want - got);
      if (n == 0) {
        left_ = 0;  // the end; a read error counts as the end
        break;
      }
      got += n;
      left_ -= n;
    }
    return {buffer_.get(), got};
  }

 private:
  BookSource& source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t left_ = kMaxHeaderBytes;
  bool first_ = true;
};

// --- UTF-8 ---

using utf8::AppendUtf16;

// The text as UTF-8 in one pass; nothing when it is not UTF-8.
std::optional<std::u16string> DecodedUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    // Two bytes, as Cyrillic takes, decoded here; the rest by the full rules.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      out +=
          static_cast<char16_t>(((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
      i += 2;
      continue;
    }
    char32_t c;
    const std::size_t n = utf8::Sequence(s, i, c);
    if (n == 0) return std::nullopt;
    AppendUtf16(out, c);
    i += n;
  }
  return out;
}

// The same test as DecodedUtf8, a byte at a time, for lines that are never
// held whole.
class Utf8Check {
 public:
  void Put(unsigned char b) {
    if (bad_) return;
    if (need_ > 0) {
      bad_ = b < low_ || b > high_;
      --need_;
      low_ = 0x80, high_ = 0xBF;
      return;
    }
    if (b < 0x80) return;
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      if (b == 0xE0) low_ = 0xA0;   // overlong
      if (b == 0xED) high_ = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      if (b == 0xF0) low_ = 0x90;   // overlong
      if (b == 0xF4) high_ = 0x8F;  // past U+10FFFF
    } else {
      bad_ = true;
    }
  }
  bool Valid() const { return !bad_ && need_ == 0; }
  void Reset() { *this = Utf8Check(); }

 private:
  int need_ = 0;
  unsigned char low_ = 0x80, high_ = 0xBF;
  bool bad_ = false;
};

// Which of windows-1251 and koi8-r the lines that are not UTF-8 are in.
// Russian text is mostly lower case, which windows-1251 puts at 0xE0-0xFF and
// koi8-r at 0xC0-0xDF.
class CyrillicGuess {
 public:
  void Put(unsigned char b) {
    line_.Put(b);
    if (b >= 0xE0)
      ++lineWindows_;
    else if (b >= 0xC0)
      ++lineKoi8_;
  }
  void LineEnd() {
    if (!line_.Valid()) {
      windows_ += lineWindows_;
      koi8_ += lineKoi8_;
    }
    line_.Reset();
    lineWindows_ = lineKoi8_ = 0;
  }
  text::CodePage Page() const {
    return koi8_ > windows_ ? text::CodePage::Koi8R : text::CodePage::Windows1251;
  }

 private:
  Utf8Check line_;
  std::size_t lineWindows_ = 0, lineKoi8_ = 0, windows_ = 0, koi8_ = 0;
};

// --- Encoding declaration ---

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii<char>);
  return out;
}

std::optional<text::CodePage> CodePageNamed(std::string_view name) {
  static const struct {
    const char* name;
    text::CodePage page;
  } kNames[] = {
      {"windows-1251", text::CodePage::Windows1251},
      {"cp1251", text::CodePage::Windows1251},
      {"koi8-r", text::CodePage::Koi8R},
      {"koi8-u", text::CodePage::Koi8U},
      {"cp866", text::CodePage::Cp866},
      {"ibm866", text::CodePage::Cp866},
      {"iso-8859-5", text::CodePage::Iso8859_5},
      {"windows-1252", text::CodePage::Windows1252},
      {"cp1252", text::CodePage::Windows1252},
      {"iso-8859-1", text::CodePage::Iso8859_1},
      {"latin1", text::CodePage::Iso8859_1},
  };
  const std::string lower = Lower(name);
  for (const auto& entry : kNames)
    if (lower == entry.name) return entry.page;
  return std::nullopt;
}

// The value of encoding="..." (or '...') in the line, if any.
std::optional<std::string> DeclaredEncoding(std::string_view line) {
  const std::string lower = Lower(line);
  for (std::size_t at = lower.find("encoding"); at != std::string::npos;
       at = lower.find("encoding", at + 1)) {
    std::size_t i = at + 8;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || (line[i] != '"' && line[i] != '\'')) continue;
    const std::size_t close = line.find(line[i], i + 1);
    if (close == std::string_view::npos) continue;
    return std::string(line.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

// --- Names and references ---

template <typename Char>
inline bool IsNameChar(Char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

template <typename Char>
bool IsBlank(Char c) {
  return c == ' ' || c == '\t';
}

template <typename Char>
bool Equals(View<Char> text, std::string_view ascii) {
  return std::equal(text.begin(), text.end(), ascii.begin(), ascii.end(),
                    [](Char a, char b) { return a == static_cast<Char>(b); });
}

template <typename Char>
bool StartsOf(View<Char> text, std::string_view ascii) {
  return text.size() <= ascii.size() && Equals(text, ascii.substr(0, text.size()));
}

// The element's name without its namespace prefix.
template <typename Char>
View<Char> LocalName(View<Char> qualified) {
  const auto colon = qualified.rfind(Char(':'));
  return colon == qualified.npos ? qualified : qualified.substr(colon + 1);
}

// Whether the element's name, with or without a namespace prefix, is `local`.
template <typename Char>
bool NameIs(View<Char> qualified, std::string_view local) {
  return Equals(LocalName(qualified), local);
}

std::optional<char32_t> NumericReference(std::u16string_view digits) {
  int base = 10;
  if (!digits.empty() && (digits[0] == u'x' || digits[0] == u'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  char32_t value = 0;
  for (char16_t c : digits) {
    int d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return std::nullopt;
    value = value * static_cast<char32_t>(base) + static_cast<char32_t>(d);
  }
  if (value == 0 || value > 0x10FFFF || utf8::IsSurrogate(value)) return std::nullopt;
  return value;
}

std::u16string DecodeReferences(std::u16string_view text) {
  static const struct {
    std::u16string_view name;
    char16_t c;
  } kEntities[] = {{u"amp", u'&'}, {u"lt", u'<'}, {u"gt", u'>'}, {u"quot", u'"'}, {u"apos", u'\''}};
  if (text.find(u'&') == text.npos) return std::u16string(text);
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'&') {
      out += text[i];
      continue;
    }
    // A reference is short: looking further would make a line of '&' quadratic.
    const std::size_t near = text.substr(i + 1, 12).find(u';');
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
    i = semicolon;
  }
  return out;
}

// UTF-16 as UTF-8 is read: a half of a surrogate pair alone becomes U+FFFD,
// so no name carries what a file system may refuse.
std::u16string WellFormedUtf16(std::u16string_view units) {
  std::u16string out(units);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (utf8::IsSurrogatePairAt(out, i))
      ++i;
    else if (utf8::IsSurrogate(out[i]))
      out[i] = 0xFFFD;
  }
  return out;
}

// A value as the header gives it: decoded, references resolved, trimmed.
std::u16string FieldText(std::string_view raw, text::CodePage singleByte) {
  return TrimSpaces(DecodeReferences(DecodeLine(raw, singleByte)));
}
std::u16string FieldText(std::u16string_view raw, text::CodePage) {
  return TrimSpaces(DecodeReferences(WellFormedUtf16(raw)));
}

// Whether a value gives nothing, whatever its code page: no byte but the
// space itself decodes to a space.
template <typename Char>
bool GivesNothing(View<Char> raw) {
  // Without a reference, only spaces give nothing.
  if (raw.find(Char('&')) == raw.npos)
    return std::all_of(raw.begin(), raw.end(), [](Char c) { return c == Char(' '); });
  return TrimSpaces(DecodeReferences(std::u16string(raw.begin(), raw.end()))).empty();
}

// --- Markup ---

// One pass over markup, a unit at a time, with every line end as '\n'. It
// tells `events` of each tag as it ends and, where asked at an opening tag,
// collects that element's value up to its closing tag. Each unit is looked
// at once or, inside a tag that turns out to be plain text of a value, twice.
//
// Events: bool Open(View qualified, bool selfClosing), true to collect the
// value; void Close(View qualified); void Value(String& raw); void LineEnd();
// bool Done(), true once nothing more is wanted.
template <typename Char, typename Events>
class Markup {
 public:
  explicit Markup(Events& events) : events_(events) {}

  // Units up to the end of the text or until the events are done.
  void Put(View<Char> text) {
    const auto end = text.end();
    for (auto it = text.begin(); it != end && !events_.Done();) {
      it = Skim(it, end);
      if (it != end) Put(*it++);
    }
  }

  void Put(Char c) {
    if (c == '\n') events_.LineEnd();
    switch (state_) {
      case State::Text: return TextUnit(c);
      case State::Tag: return TagUnit(c);
      case State::Attributes: return AttributeUnit(c);
      case State::Skip:
        if (c == '>') state_ = State::Text;
        return;
      case State::Comment:
      case State::CData:
        if (EndsSection(c, state_ == State::Comment ? '-' : ']')) state_ = State::Text;
        return;
      default: return ValueUnit(c);
    }
  }

 private:
  enum class State {
    Text,
    Tag,
    Attributes,
    Skip,
    Comment,
    CData,
    Value,
    ValueMarkup,
    ValueComment,
    ValueCData
  };

  using Iterator = typename View<Char>::const_iterator;

  // Passes over a run of units that would change nothing but the name or
  // value being collected, in one step instead of a unit at a time; returns
  // the first unit that must be put on its own. Runs hold no line end.
  Iterator Skim(Iterator it, Iterator end) {
    switch (state_) {
      case State::Text:
        // Between tags only a tag's start and a line end matter.
        return std::find_if(it, end, [](Char c) { return c == Char('<') || c == Char('\n'); });
      case State::Tag: {
        if (!name_.empty() && name_[0] == '!') return it;
        const auto stop = std::find_if_not(it, end, [](Char c) { return IsNameChar(c); });
        const auto room = kMaxNameUnits - std::min(kMaxNameUnits, name_.size());
        name_.append(it, it + std::min(room, static_cast<std::size_t>(stop - it)));
        return stop;
      }
      case State::Attributes: {
        const auto stop = std::find_if(
            it, end, [](Char c) { return c == Char('<') || c == Char('>') || c == Char('\n'); });
        // Only the last unit that is no blank tells whether the tag closes itself.
        for (auto back = stop; back != it;)
          if (!IsBlank(*--back)) {
            selfClosing_ = *back == Char('/');
            break;
          }
        return stop;
      }
      case State::Skip:
        return std::find_if(it, end, [](Char c) { return c == Char('>') || c == Char('\n'); });
      case State::Value: {
        if (afterLineEnd_) return it;
        const auto stop =
            std::find_if(it, end, [](Char c) { return c == Char('<') || c == Char('\n'); });
        // Past the bound the units go one by one, to give the value up.
        const auto n = std::min(static_cast<std::size_t>(stop - it),
                                kMaxValueUnits - std::min(kMaxValueUnits, units_));
        units_ += n;
        value_.append(it, it + n);
        return it + n;
      }
      default: return it;
    }
  }

  void TextUnit(Char c) {
    if (c != '<') return;
    state_ = State::Tag;
    name_.clear();
  }

  // After '<': a name, "/" and a name, "!--", "![CDATA[", or a declaration.
  void TagUnit(Char c) {
    if (!name_.empty() && name_[0] == '!') {
      name_ += c;
      if (Equals<Char>(name_, "!--"))
        Enter(State::Comment);
      else if (Equals<Char>(name_, "![CDATA["))
        Enter(State::CData);
      else if (!StartsOf<Char>(name_, "!--") && !StartsOf<Char>(name_, "![CDATA["))
        state_ = c == '>' ? State::Text : State::Skip;
      return;
    }
    if (name_.empty() && (c == '!' || c == '/')) {
      name_ += c;
      return;
    }
    if (name_.empty() && c == '?') {
      state_ = State::Skip;
      return;
    }
    if (IsNameChar(c)) {
      if (name_.size() < kMaxNameUnits) name_ += c;
      return;
    }
    if (name_.empty() || Equals<Char>(name_, "/")) {  // "<" with no name: text
      state_ = State::Text;
      return TextUnit(c);
    }
    state_ = State::Attributes;
    selfClosing_ = false;
    AttributeUnit(c);
  }

  void AttributeUnit(Char c) {
    if (c == '<') {  // the tag never ended: this one starts afresh
      state_ = State::Tag;
      name_.clear();
    } else if (c == '>') {
      EndTag();
    } else if (!IsBlank(c) && c != '\n') {
      selfClosing_ = c == '/';
    }
  }

  void EndTag() {
    state_ = State::Text;
    const View<Char> name = name_;
    if (name[0] == '/') return events_.Close(name.substr(1));
    const bool collect = events_.Open(name, selfClosing_);
    if (selfClosing_) return events_.Close(name);
    if (!collect) return;
    closing_.assign({Char('<'), Char('/')});
    closing_ += name;
    value_.clear();
    units_ = lines_ = 0;
    afterLineEnd_ = false;
    state_ = State::Value;
  }

  void Enter(State state) {
    state_ = state;
    marks_ = 0;
  }

  // Whether c ends a comment ("-->") or a CDATA section ("]]>").
  bool EndsSection(Char c, char mark) {
    if (c == '>' && marks_ >= 2) return true;
    marks_ = c == Char(mark) ? marks_ + 1 : 0;
    return false;
  }

  void ValueUnit(Char c) {
    if (++units_ > kMaxValueUnits || (c == '\n' && ++lines_ > kMaxValueLines)) {
      state_ = State::Text;  // given up: its closing tag is too far, if anywhere
      return TextUnit(c);
    }
    switch (state_) {
      case State::Value: return ValueText(c);
      case State::ValueMarkup: return ValueMarkupUnit(c);
      case State::ValueComment:
        if (EndsSection(c, '-')) state_ = State::Value;
        return;
      default:  // CDATA: its text as it stands, even an '&'
        if (EndsSection(c, ']')) {
          value_.resize(value_.size() - 2);  // the "]]"
          state_ = State::Value;
        } else if (c == '&') {
          Append('&');
          for (char a : std::string_view("amp;")) value_ += Char(a);
        } else {
          Append(c);
        }
        return;
    }
  }

  void ValueText(Char c) {
    if (c != '<') return Append(c);
    pending_.assign(1, c);
    state_ = State::ValueMarkup;
  }

  // A line end with the blanks around it becomes one space.
  void Append(Char c) {
    if (c == '\n') {
      while (!value_.empty() && IsBlank(value_.back())) value_.pop_back();
      value_ += Char(' ');
      afterLineEnd_ = true;
      return;
    }
    if (afterLineEnd_ && IsBlank(c)) return;
    afterLineEnd_ = false;
    value_ += c;
  }

  // After a '<' inside a value: the closing tag, a comment, CDATA, or markup
  // that stays in the value as written.
  void ValueMarkupUnit(Char c) {
    pending_ += c;
    const View<Char> p = pending_;
    if (p[1] == '/') {
      if (p.size() <= closing_.size() ? c == closing_[p.size() - 1] : IsBlank(c) || c == '\n')
        return;
      if (p.size() > closing_.size() && c == '>') {
        state_ = State::Text;
        return events_.Value(value_);
      }
    } else if (p[1] == '!') {
      if (StartsOf<Char>(p, "<!--")) {
        if (p.size() == 4) Enter(State::ValueComment);
        return;
      }
      if (StartsOf<Char>(p, "<![CDATA[")) {
        if (p.size() == 9) Enter(State::ValueCData);
        return;
      }
    }
    state_ = State::Value;
    afterLineEnd_ = false;
    value_ += p[0];
    for (Char kept : p.substr(1, p.size() - 2)) Append(kept);
    ValueText(c);
  }

  Events& events_;
  State state_ = State::Text;
  String<Char> name_, closing_, value_, pending_;
  bool selfClosing_ = false, afterLineEnd_ = false;
  int marks_ = 0;
  std::size_t units_ = 0, lines_ = 0;
};

// CR, LF, CR LF and NUL each end a line, as one '\n'.
template <typename Char>
class LineEnds {
 public:
  // False for the LF of a CR LF: the CR has ended that line.
  bool Map(Char& c) {
    const bool lf = c == Char('\n');
    if (std::exchange(afterCr_, c == Char('\r')) && lf) return false;
    if (lf || c == Char('\r') || c == Char(0)) c = Char('\n');
    return true;
  }

 private:
  bool afterCr_ = false;
};

// Turns the bytes of the text, read piece by piece, into units with line ends
// as '\n'.
template <typename Char>
class Units {
 public:
  explicit Units(TextMode::Units units) : bigEndian_(units == TextMode::Units::Utf16BigEndian) {}

  View<Char> Of(std::string_view bytes) {
    if constexpr (sizeof(Char) == 1) {
      // Mostly nothing to change: the bytes stand as they are.
      if (!bytes.empty() && !std::memchr(bytes.data(), '\r', bytes.size()) &&
          !std::memchr(bytes.data(), '\0', bytes.size())) {
        Char c = bytes[0];
        return ends_.Map(c) ? bytes : bytes.substr(1);
      }
    }
    units_.resize(bytes.size());
    std::size_t n = 0;
    for (const char byte : bytes) {
      Char c;
      if constexpr (sizeof(Char) == 1) {
        c = byte;
      } else {
        const auto b = static_cast<unsigned char>(byte);
        if (half_ < 0) {
          half_ = b;
          continue;
        }
        c = static_cast<Char>(bigEndian_ ? (half_ << 8) | b : (b << 8) | half_);
        half_ = -1;
      }
      if (ends_.Map(c)) units_[n++] = c;
    }
    return View<Char>(units_).substr(0, n);
  }

 private:
  bool bigEndian_;
  int half_ = -1;  // the first byte of a UTF-16 unit
  LineEnds<Char> ends_;
  String<Char> units_;
};

// --- The header ---

// Where the names come from: the title-info when the book has one, so that
// the maker of the file (document-info) or the original's author
// (src-title-info) is never taken for the author. A book without one is read
// as it always was: each field from its first value anywhere, up to the end
// of the line that gives the title.
template <typename Char>
class HeaderScan {
 public:
  bool Done() const { return done_; }

  bool Open(View<Char> qualified, bool /*selfClosing*/) {
    const View<Char> name = LocalName(qualified);
    if (Is(name, "title-info")) {
      if (part_ == Part::Anywhere) *this = HeaderScan(Part::TitleInfo);
      return false;
    }
    if (IsElsewhere(name)) {
      ++elsewhere_;
      return false;
    }
    if (elsewhere_ > 0) return false;
    if (part_ == Part::TitleInfo && Is(name, "author")) {
      EndAuthor();
      inAuthor_ = true;
      return false;
    }
    target_ = Target(name);
    return target_ != nullptr;
  }

  void Close(View<Char> qualified) {
    const View<Char> name = LocalName(qualified);
    if (Is(name, "title-info")) {
      if (part_ == Part::TitleInfo) done_ = true;
    } else if (IsElsewhere(name)) {
      if (elsewhere_ > 0) --elsewhere_;
    } else if (elsewhere_ == 0 && part_ == Part::TitleInfo && Is(name, "author")) {
      EndAuthor();
      done_ = authorKnown_ && !title_.empty();
    }
  }

  void Value(String<Char>& raw) {
    if (GivesNothing<Char>(raw)) return;
    *target_ = std::move(raw);
    if (target_ != &title_) return;
    if (part_ == Part::Anywhere)
      stopAtLineEnd_ = true;
    else
      done_ = authorKnown_;
  }

  void LineEnd() {
    if (stopAtLineEnd_) done_ = true;
  }

  BookHeader Result(text::CodePage singleByte) {
    EndAuthor();  // one the text ended inside
    BookHeader header;
    header.firstName = FieldText(View<Char>(author_.first), singleByte);
    header.lastName = FieldText(View<Char>(author_.last), singleByte);
    // Known by a nickname alone: it stands in for the last name.
    if (header.firstName.empty() && header.lastName.empty())
      header.lastName = FieldText(View<Char>(author_.nickname), singleByte);
    header.title = FieldText(View<Char>(title_), singleByte);
    return header;
  }

  HeaderScan() = default;

 private:
  enum class Part { Anywhere, TitleInfo };
  // name: a local name, its prefix already gone.
  static bool Is(View<Char> name, std::string_view local) { return Equals(name, local); }
  struct Names {
    String<Char> first, last, nickname;
  };

  explicit HeaderScan(Part part) : part_(part) {}

  // Parts of the description whose names are not the book's.
  static bool IsElsewhere(View<Char> name) {
    return Is(name, "document-info") || Is(name, "src-title-info") || Is(name, "publish-info") ||
           Is(name, "custom-info");
  }

  String<Char>* Target(View<Char> name) {
    String<Char>* field = nullptr;
    Names& names = part_ == Part::Anywhere ? author_ : candidate_;
    if (Is(name, "book-title"))
      field = &title_;
    else if (part_ == Part::TitleInfo && (!inAuthor_ || authorKnown_))
      field = nullptr;
    else if (Is(name, "first-name"))
      field = &names.first;
    else if (Is(name, "last-name"))
      field = &names.last;
    else if (Is(name, "nickname") && part_ == Part::TitleInfo)
      field = &names.nickname;
    return field && field->empty() ? field : nullptr;
  }

  // The first author with a name gives all of the names.
  void EndAuthor() {
    const bool named =
        !candidate_.first.empty() || !candidate_.last.empty() || !candidate_.nickname.empty();
    if (inAuthor_ && !authorKnown_ && named) {
      author_ = std::move(candidate_);
      authorKnown_ = true;
    }
    candidate_ = {};
    inAuthor_ = false;
  }

  Part part_ = Part::Anywhere;
  int elsewhere_ = 0;
  bool inAuthor_ = false, authorKnown_ = false, stopAtLineEnd_ = false, done_ = false;
  Names author_, candidate_;
  String<Char> title_;
  String<Char>* target_ = nullptr;
};

void ApplyDefaults(BookHeader& header) {
  header.found = !header.firstName.empty() || !header.lastName.empty() || !header.title.empty();
  if (header.firstName.empty()) header.firstName = u"_";
  if (header.lastName.empty()) header.lastName = u"noauthor";
  if (header.title.empty()) header.title = u"notitle";
}

// Scans the text from the first bytes read on, until the header is known or
// the text ends.
template <typename Char>
BookHeader Scan(HeaderBytes& bytes, std::string_view first, const TextMode& mode) {
  // Text that is not UTF-8 and names no encoding: where the host would read
  // it as windows-1251, it may as well be koi8-r.
  const bool guessing =
      mode.units == TextMode::Units::Bytes && !mode.declared && text::HostDefaultIsWindows1251();
  CyrillicGuess guess;
  HeaderScan<Char> scan;
  Markup<Char, HeaderScan<Char>> markup(scan);
  Units<Char> units(mode.units);
  std::string_view chunk = first;
  do {
    // In small slices: most headers end early in a read.
    for (std::size_t at = 0; at < chunk.size() && !scan.Done(); at += kSlice) {
      const View<Char> text = units.Of(chunk.substr(at, kSlice));
      if (guessing) {
        for (const Char c : text) {
          if (c == Char('\n'))
            guess.LineEnd();
          else
            guess.Put(static_cast<unsigned char>(c));
        }
      }
      markup.Put(text);
    }
  } while (!scan.Done() && !(chunk = bytes.Next()).empty());
  guess.LineEnd();
  return scan.Result(guessing ? guess.Page() : mode.singleByte);
}

std::string_view FirstLine(std::string_view start) {
  const auto end = std::find_if(start.begin(), start.end(),
                                [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
  return start.substr(0, static_cast<std::size_t>(end - start.begin()));
}

// The mode of a book from its start, and how many bytes of it are a
// byte-order mark. UTF-16 without a mark is told by the NUL half of its
// first character ("<" is 3C 00 or 00 3C), which no other text has.
TextMode TextModeOfStart(std::string_view start, std::size_t& mark) {
  if (start.size() >= 2 && (start[0] == '\0') != (start[1] == '\0')) {
    TextMode mode;
    mode.units =
        start[0] == '\0' ? TextMode::Units::Utf16BigEndian : TextMode::Units::Utf16LittleEndian;
    mark = 0;
    return mode;
  }
  const TextMode mode = TextModeOfFirstLine(FirstLine(start));
  mark = mode.units != TextMode::Units::Bytes ? 2 : start.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  return mode;
}

// The value of the first element `tag`, for ExtractTagText.
struct FirstValue {
  std::string tag;
  bool opened = false;
  std::u16string raw;

  bool Open(std::u16string_view name, bool selfClosing) {
    if (opened || selfClosing || !NameIs(name, tag)) return false;
    return opened = true;
  }
  void Close(std::u16string_view) {}
  void Value(std::u16string& value) { raw = std::move(value); }
  void LineEnd() {}
  bool Done() const { return false; }
};

}  // namespace

std::u16string TrimSpaces(std::u16string_view text) {
  const auto first = text.find_first_not_of(u' ');
  if (first == text.npos) return {};
  return std::u16string(text.substr(first, text.find_last_not_of(u' ') - first + 1));
}

TextMode TextModeOfFirstLine(std::string_view firstLine) {
  TextMode mode;
  if (firstLine.substr(0, 2) == "\xFF\xFE") {
    mode.units = TextMode::Units::Utf16LittleEndian;
  } else if (firstLine.substr(0, 2) == "\xFE\xFF") {
    mode.units = TextMode::Units::Utf16BigEndian;
  } else if (const auto declared = DeclaredEncoding(firstLine.substr(0, kFirstRead))) {
    mode.declared = true;
    if (const auto page = CodePageNamed(*declared)) mode.singleByte = *page;
  }
  return mode;
}

std::u16string DecodeLine(std::string_view bytes, text::CodePage singleByte) {
  if (auto decoded = DecodedUtf8(bytes)) return std::move(*decoded);
  return text::DecodeSingleByte(bytes, singleByte);
}

std::u16string ExtractTagText(std::u16string_view text, std::u16string_view tag) {
  FirstValue first;
  first.tag.assign(tag.begin(), tag.end());
  Markup<char16_t, FirstValue> markup(first);
  LineEnds<char16_t> ends;
  std::u16string units;
  for (char16_t c : text)
    if (ends.Map(c)) units += c;
  markup.Put(units);
  return DecodeReferences(first.raw);
}

BookHeader ReadBookHeader(fs::ReadOnlyFile& book, const std::u16string& path) {
  if (const auto source = OpenBookSource(book, path)) return ReadBookHeader(*source);
  BookHeader header;
  ApplyDefaults(header);
  return header;
}

BookHeader ReadBookHeader(BookSource& text) {
  HeaderBytes bytes(text);
  const std::string_view first = bytes.Next();
  // The start of the first line decides the mode and is scanned too.
  std::size_t mark = 0;
  const TextMode mode = TextModeOfStart(first, mark);
  BookHeader header = mode.units == TextMode::Units::Bytes
                          ? Scan<char>(bytes, first.substr(mark), mode)
                          : Scan<char16_t>(bytes, first.substr(mark), mode);
  ApplyDefaults(header);
  return header;
}

}  // namespace tomeshift
