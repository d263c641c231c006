/*
 * Builds the inputs that tests feed to the reader: FictionBook files in a chosen encoding, zip
 * archives and filler text. Fb2 composes its markup in UTF-16 and passes it through Encoded, while
 * the body stays bytes until the end, so that padding can be measured in bytes. ZipOf takes ready
 * bytes, such as a book from Fb2, and writes headers whose method and size the caller may
 * override. The results depend only on the arguments.
 */
#include "testing/books.h"

#include <zlib.h>

#include <random>

#include "platform/utf8.h"

namespace tomeshift::testing {

namespace {

// A sequence length of 0 marks a byte that does not decode: it becomes U+FFFD and the loop moves
// on by one, so bad input still ends and later text is kept.
std::u16string FromUtf8(std::string_view bytes) {
  std::u16string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    const std::size_t n = utf8::Sequence(bytes, i, c);
    utf8::AppendUtf16(out, n ? c : U'\uFFFD');
    i += n ? n : 1;
  }
  return out;
}

bool IsUtf16(Encoding encoding) {
  return encoding == Encoding::Utf16LittleEndian || encoding == Encoding::Utf16BigEndian;
}

// Written from the code pages' own tables, not from the reader's, so a wrong
// table in the reader shows.
char SingleByte(char16_t c, Encoding encoding) {
  if (c < 0x80) return static_cast<char>(c);
  if (encoding == Encoding::Windows1251) {
    // The 64 letters from А to я are contiguous in both Unicode and this code page, so an offset
    // is enough: я is 0x3F past А and gives 0xFF. Ё and ё lie outside that run and need their own
    // lines.
    if (c >= u'А' && c <= u'я') return static_cast<char>(0xC0 + (c - u'А'));
    if (c == u'Ё') return '\xA8';
    if (c == u'ё') return '\xB8';
    return '?';
  }
  // KOI8-R: the small letters from 0xC0 in this order, the capitals from 0xE0.
  constexpr std::u16string_view kSmall = u"юабцдефгхийклмнопярстужвьызшэщчъ";
  if (c == u'ё') return '\xA3';
  if (c == u'Ё') return '\xB3';
  // The position in the table is the offset: б is at 1 and gives 0xC1.
  if (const auto at = kSmall.find(c); at != kSmall.npos) return static_cast<char>(0xC0 + at);
  if (c >= u'А' && c <= u'Я') {
    // A capital is looked up through its small letter, 0x20 higher in Unicode. All 32 are in the
    // table, so the search can't miss: А becomes а, at 1, and gives 0xE1.
    const auto at = kSmall.find(static_cast<char16_t>(c + (u'а' - u'А')));
    return static_cast<char>(0xE0 + at);
  }
  return '?';
}

// Both UTF-16 byte orders share one name; the byte order mark that Fb2 writes tells them apart.
const char16_t* DeclaredName(Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8: return u"utf-8";
    case Encoding::Windows1251: return u"windows-1251";
    case Encoding::Koi8R: return u"koi8-r";
    default: return u"UTF-16";
  }
}

// Low byte first, as zip headers need; bits above the sixteenth are dropped.
void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so 0x04034b50 comes out as the bytes 50 4B 03 04.
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

std::string Deflated(const std::string& data) {
  z_stream z{};
  // Negative window bits make zlib write a raw deflate stream without its own header and checksum,
  // which is the form a zip entry holds.
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the whole result, so one call with Z_FINISH is enough. It is asked
  // after deflateInit2 because the bound depends on the settings made there.
  std::string packed(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  return packed;
}

}  // namespace

std::string Encoded(std::u16string_view text, Encoding encoding) {
  std::string out;
  switch (encoding) {
    case Encoding::Utf8:
      for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A surrogate pair is joined into one code point, and the extra step skips its second
        // half.
        if (utf8::IsSurrogatePairAt(text, i)) {
          c = utf8::CodePointOfPair(text[i], text[i + 1]);
          ++i;
        }
        utf8::AppendUtf8(out, c);
      }
      break;
    case Encoding::Windows1251:
    case Encoding::Koi8R:
      for (char16_t c : text) out += SingleByte(c, encoding);
      break;
    case Encoding::Utf16LittleEndian:
    case Encoding::Utf16BigEndian:
      // Units are written one at a time, so a lone surrogate passes through unchanged. А, 0x0410,
      // becomes 10 04 in little endian and 04 10 in big endian.
      for (char16_t c : text) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += encoding == Encoding::Utf16BigEndian ? hi : lo;
        out += encoding == Encoding::Utf16BigEndian ? lo : hi;
      }
      break;
  }
  return out;
}

// A non-empty prefix must include its colon, as in "fb:": it is put straight before element names,
// and its last character is cut off for the namespace binding. Values are inserted without
// escaping, so markup characters in a title or name stay markup.
std::string Fb2(const Fb2Book& book) {
  const std::u16string p = FromUtf8(book.prefix), end = FromUtf8(book.lineEnd);
  const auto element = [&](std::u16string_view name, std::u16string_view value) {
    return u"<" + p + std::u16string(name) + u">" + std::u16string(value) + u"</" + p +
           std::u16string(name) + u">";
  };
  std::u16string authors;
  for (const Author& a : book.authors) {
    authors += u"<" + p + u"author>";
    if (!a.first.empty()) authors += element(u"first-name", a.first);
    if (!a.middle.empty()) authors += element(u"middle-name", a.middle);
    if (!a.last.empty()) authors += element(u"last-name", a.last);
    if (!a.nickname.empty()) authors += element(u"nickname", a.nickname);
    authors += u"</" + p + u"author>" + end;
  }
  const std::u16string title = element(u"book-title", book.title) + end;
  // A given titleInfo replaces the authors and the title together; otherwise titleFirst decides
  // their order.
  const std::u16string titleInfo = book.titleInfo.empty()
                                       ? (book.titleFirst ? title + authors : authors + title)
                                       : FromUtf8(book.titleInfo);
  // A given description replaces the whole title-info element, so authors, title and titleInfo
  // then have no effect.
  const std::u16string description =
      book.description.empty()
          ? u"<" + p + u"title-info>" + end + titleInfo + u"</" + p + u"title-info>"
          : FromUtf8(book.description);
  // A prefix needs its namespace bound; without one the reader needs none.
  const std::u16string xmlns = p.empty() ? u""
                                         : u" xmlns:" + p.substr(0, p.size() - 1) +
                                               u"=\"http://www.gribuser.ru/xml/fictionbook/2.0\"";

  std::u16string head;
  if (book.declared)
    head += u"<?xml version=\"1.0\" encoding=\"" + std::u16string(DeclaredName(book.encoding)) +
            u"\"?>" + end;
  head += u"<" + p + u"FictionBook" + xmlns + u"><" + p + u"description>" + description + u"</" +
          p + u"description><" + p + u"body><" + p + u"p>";
  const std::u16string tail = u"</" + p + u"p></" + p + u"body></" + p + u"FictionBook>" + end;

  const bool wide = IsUtf16(book.encoding);
  std::string out;
  // The mark is written whether or not the book has an XML declaration, and it counts towards the
  // size below.
  if (book.encoding == Encoding::Utf16LittleEndian) out = "\xFF\xFE";
  if (book.encoding == Encoding::Utf16BigEndian) out = "\xFE\xFF";
  out += Encoded(head, book.encoding);
  std::string body = book.body;
  const std::size_t unit = wide ? 2 : 1;
  const std::size_t fixed = out.size() + Encoded(tail, book.encoding).size();
  // size is a minimum: a longer book is not cut. With size 1000, 400 fixed bytes, a body of 100
  // ASCII letters and 2-byte units, 600 / 2 - 100 = 200 letters are added, making 1000 bytes. The
  // condition also keeps the unsigned subtraction from wrapping.
  if (fixed + body.size() * unit < book.size)
    body.append((book.size - fixed) / unit - body.size(), 'x');
  // In the single-byte encodings and UTF-8 the body goes in untouched, so the caller supplies
  // bytes already in the book's encoding, malformed ones included. For UTF-16 it is read as UTF-8
  // first.
  out += wide ? Encoded(FromUtf8(body), book.encoding) : body;
  out += Encoded(tail, book.encoding);
  return out;
}

std::string ZipOf(const std::vector<ZipEntry>& entries) {
  std::string out, directory;
  for (const auto& e : entries) {
    const std::string packed = e.deflated ? Deflated(e.data) : e.data;
    // Zip checksums cover the unpacked data, so this is taken from e.data and not from packed.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // A negative method or claimedSize means the true value. Anything else goes into both headers
    // as given, while the stored bytes still follow e.deflated.
    const std::uint32_t method = e.method >= 0 ? static_cast<std::uint32_t>(e.method)
                                 : e.deflated  ? 8
                                               : 0;
    const std::uint32_t size = e.claimedSize >= 0 ? static_cast<std::uint32_t>(e.claimedSize)
                                                  : static_cast<std::uint32_t>(e.data.size());
    // The fields local and central headers share: flags to name length.
    std::string fields;
    Put16(fields, e.flags);
    Put16(fields, method);
    Put32(fields, 0);
    Put32(fields, crc);
    Put32(fields, static_cast<std::uint32_t>(packed.size()));
    Put32(fields, size);
    Put16(fields, static_cast<std::uint32_t>(e.name.size()));
    Put16(fields, 0);

    // Taken before the local header is written, because the directory entry must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    out += fields + e.name + packed;
    Put32(directory, 0x02014b50);
    Put16(directory, 20);
    Put16(directory, 20);
    directory += fields;
    for (int i = 0; i < 3; ++i) Put16(directory, 0);  // comment, disk, internal attributes
    Put32(directory, 0);
    Put32(directory, offset);
    directory += e.name;
  }
  const auto count = static_cast<std::uint32_t>(entries.size());
  // The directory's start has to be read before the directory is appended. With no entries it is
  // 0, and the archive is just the 22-byte end record.
  const auto central = static_cast<std::uint32_t>(out.size());
  out += directory;
  Put32(out, 0x06054b50);
  Put32(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, static_cast<std::uint32_t>(directory.size()));
  Put32(out, central);
  Put16(out, 0);
  return out;
}

std::string ZipOf(std::string_view entryName, std::string_view data, bool deflated) {
  return ZipOf({{.name = std::string(entryName), .data = std::string(data), .deflated = deflated}});
}

// A high surrogate followed by a low one is skipped as a pair; either half alone, or the two in
// reverse order, counts as lone.
bool HasLoneSurrogate(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (utf8::IsSurrogatePairAt(s, i))
      ++i;
    else if (utf8::IsSurrogate(s[i]))
      return true;
  }
  return false;
}

std::string Junk(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  // The standard fixes the sequence of mt19937 for a seed, and a plain remainder keeps it so; the
  // library's distributions may differ between implementations.
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

}  // namespace tomeshift::testing
