#include "filing/naming/book_name.h"

#include "filing/naming/paths.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace tomeshift {

namespace {

// Removes whole characters from the end of text until `excess` native name
// units are gone or one more cut would leave fewer than `keep` units.
void CutEnd(std::u16string& text, std::ptrdiff_t& excess, std::size_t keep) {
  while (excess > 0 && !text.empty()) {
    std::size_t n = 1;
    if (text.size() >= 2 && utf8::IsSurrogatePairAt(text, text.size() - 2)) n = 2;
    // A name keeps its first character whole, so it never falls back to a
    // default that would be longer than what was measured.
    if (text.size() - n < keep) break;
    excess -= static_cast<std::ptrdiff_t>(fs::NameLength(text.substr(text.size() - n)));
    text.resize(text.size() - n);
  }
}

std::ptrdiff_t Excess(const std::u16string& name) {
  return static_cast<std::ptrdiff_t>(fs::NameLength(name)) -
         static_cast<std::ptrdiff_t>(fs::kMaxNameLength);
}

// Windows, NTFS and FAT drop or refuse a dot or a space at the end of a
// name: a name never ends with one, so the library is the same everywhere.
std::u16string WithoutTrailingDotsAndSpaces(std::u16string name) {
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.pop_back();
  return name;
}

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }

// Windows opens a device for a name whose part before its first dot, spaces
// and dots at its end left out, is a device's name, whatever follows; NTFS
// under Linux (windows_names) refuses it for good.
bool IsDeviceName(std::u16string_view stem) {
  while (!stem.empty() && (stem.back() == u' ' || stem.back() == u'.')) stem.remove_suffix(1);
  std::u16string upper;
  for (const char16_t c : stem) upper += UpperAscii(c);
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") return true;
  if (upper.size() != 4 || (upper.substr(0, 3) != u"COM" && upper.substr(0, 3) != u"LPT"))
    return false;
  const char16_t digit = upper[3];
  return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
         digit == u'\u00B3';
}

// A name every volume takes and Linux shows: a device's name gets a "_"
// after it, and dots at its start become "_" (a name of dots alone is
// handled by the callers).
std::u16string TakenEverywhere(std::u16string name) {
  const std::size_t dot = name.find(u'.');
  const std::size_t stemEnd = dot == std::u16string::npos ? name.size() : dot;
  if (IsDeviceName(std::u16string_view(name).substr(0, stemEnd))) {
    std::size_t end = stemEnd;
    while (end > 0 && name[end - 1] == u' ') --end;
    name.insert(end, 1, u'_');
  }
  for (char16_t& c : name) {
    if (c != u'.') break;
    c = u'_';
  }
  return name;
}

// What Windows refuses in a name, and so does every volume a library may
// move to, as spaces.
std::u16string WithRefusedAsSpaces(std::u16string_view name) {
  static constexpr std::u16string_view kRefused = u"\\/:*?\"<>|";
  std::u16string out(name);
  for (char16_t& c : out) {
    if (c < 0x20 || kRefused.find(c) != kRefused.npos) c = u' ';
  }
  return out;
}

std::u16string Compose(const BookNames& n, const std::u16string& extension,
                       const std::u16string& suffix) {
  return TakenEverywhere(WithoutTrailingDotsAndSpaces(n.lastName + u" " + n.firstName + u". " +
                                                      n.title + suffix + u"." + extension));
}

std::u16string FolderName(const std::u16string& last, const std::u16string& first) {
  return TakenEverywhere(WithoutTrailingDotsAndSpaces(TrimSpaces(last) + u" " + TrimSpaces(first)));
}

}  // namespace

std::u16string SanitizeTitle(std::u16string_view title) {
  std::u16string out(title);
  for (char16_t& c : out) {
    // | as well: Windows refuses it in a name like the others.
    if (c <= 47 || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || c == u'|') c = u' ';
  }
  return out;
}

std::u16string SanitizeName(std::u16string_view name, std::u16string_view fallback) {
  std::u16string out = WithRefusedAsSpaces(name);
  out = TrimSpaces(out);
  return out.empty() ? std::u16string(fallback) : out;
}

BookNames NamesOfHeader(const BookHeader& header) {
  return {SanitizeName(header.lastName, u"noauthor"), SanitizeName(header.firstName, u"_"),
          TrimSpaces(SanitizeTitle(header.title))};
}

std::u16string BookFileName(const BookNames& names, const std::u16string& extension,
                            const std::u16string& suffix) {
  BookNames cut = names;
  // The copy in an author folder carries a leading space: it must fit too.
  std::ptrdiff_t excess = Excess(u" " + Compose(cut, extension, suffix));
  if (excess <= 0) return Compose(cut, extension, suffix);
  CutEnd(cut.title, excess, 0);
  cut.title = TrimSpaces(cut.title);
  CutEnd(cut.firstName, excess, 1);
  CutEnd(cut.lastName, excess, 1);
  cut.firstName = SanitizeName(cut.firstName, u"_");
  cut.lastName = SanitizeName(cut.lastName, u"noauthor");
  const std::u16string name = Compose(cut, extension, suffix);
  return Excess(u" " + name) <= 0 ? name : std::u16string();
}

std::u16string AuthorFolderName(const BookNames& names) {
  std::u16string last = names.lastName, first = names.firstName;
  // "Tolkien J. R. R." would end with a dot; a name of dots alone would
  // name the library itself or the folder above it.
  if (WithoutTrailingDotsAndSpaces(TrimSpaces(last) + u" " + TrimSpaces(first)).empty())
    return u"noauthor _";
  std::ptrdiff_t excess = Excess(TakenEverywhere(last + u" " + first));
  CutEnd(first, excess, 1);
  CutEnd(last, excess, 1);
  return FolderName(last, first);
}

std::u16string VariantSuffix(int n) {
  return n == 1 ? std::u16string() : u" (" + Decimal(n) + u")";
}

std::u16string KeptFileName(std::u16string_view ownName, std::u16string_view extension,
                            std::u16string_view suffix) {
  std::u16string_view ext;
  if (ownName.size() > extension.size() && EndsWithNoCase(ownName, extension)) {
    ext = ownName.substr(ownName.size() - extension.size());
  } else if (const std::u16string own = ExtensionOfPath(std::u16string(ownName)); !own.empty()) {
    ext = ownName.substr(ownName.size() - own.size() - 1);
  }
  std::u16string stem = WithRefusedAsSpaces(ownName.substr(0, ownName.size() - ext.size()));
  // Nothing before its extension would leave a hidden name, or none.
  if (WithoutTrailingDotsAndSpaces(stem).empty()) stem = u"_" + stem;
  const auto compose = [&] {
    return TakenEverywhere(stem + std::u16string(suffix) + std::u16string(ext));
  };
  std::u16string name = compose();
  std::ptrdiff_t excess = Excess(name);
  if (excess <= 0) return name;
  CutEnd(stem, excess, 1);
  name = compose();
  return Excess(name) <= 0 ? name : std::u16string();
}

}  // namespace tomeshift
