#include "filing/book/book_whole.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filing/book/book_source.h"
#include "filing/book/zip_records.h"

namespace tomeshift {

namespace {

// Read in pieces this large; the end is kept: enough for the closing tag
// and what may follow it, or an archive's end record with the longest
// comment and a small central directory.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::int64_t kTextTail = 16 * 1024,
                       kZipTail = zip::end_record::kFixedSize + zip::end_record::kMaxComment + 4096;
// Local headers read back, at most; the entries after them are judged by
// their sizes alone.
constexpr std::uint32_t kLocalHeadersRead = 64;
constexpr std::int64_t kLargestDirectory = 16 * 1024 * 1024;

std::uint32_t Le(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// How the text's characters are stored: bytes (UTF-8 or a single-byte code
// page) or UTF-16 units, by its first two bytes (a BOM, or the NUL half of
// its first character).
enum class Units { Bytes, Utf16Le, Utf16Be };

Units UnitsOf(std::string_view head) {
  if (head.size() < 2) return Units::Bytes;
  const bool firstNul = head[0] == '\0', secondNul = head[1] == '\0';
  const auto a = static_cast<unsigned char>(head[0]), b = static_cast<unsigned char>(head[1]);
  if ((a == 0xFF && b == 0xFE) || (!firstNul && secondNul)) return Units::Utf16Le;
  if ((a == 0xFE && b == 0xFF) || (firstNul && !secondNul)) return Units::Utf16Be;
  return Units::Bytes;
}

// Sized first and filled in place: a unit appended at a time costs more
// than the rest of the check for a book held in the page cache.
std::u16string UnitsOfTail(std::string_view tail, Units units) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
  if (units == Units::Bytes) {
    std::u16string text(tail.size(), u'\0');
    for (std::size_t i = 0; i < tail.size(); ++i) text[i] = bytes[i];
    return text;
  }
  const bool little = units == Units::Utf16Le;
  std::u16string text(tail.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned lo = bytes[2 * i + (little ? 0 : 1)], hi = bytes[2 * i + (little ? 1 : 0)];
    text[i] = static_cast<char16_t>(hi << 8 | lo);
  }
  return text;
}

bool IsXmlSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

bool IsNameUnit(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'-' || c == u'_' || c == u'.' || c >= 0x80;
}

// What XML allows after the root element, and a ^Z at the very end. bytes:
// a no-break space may come as UTF-8 (C2 A0) too.
bool IsAllowedAfterRoot(std::u16string_view rest, bool bytes) {
  if (!rest.empty() && rest.back() == 0x1A) rest.remove_suffix(1);
  std::size_t i = 0;
  while (i < rest.size()) {
    const char16_t c = rest[i];
    if (IsXmlSpace(c) || c == 0xA0) {
      ++i;
    } else if (bytes && c == 0xC2 && i + 1 < rest.size() && rest[i + 1] == 0xA0) {
      i += 2;
    } else if (rest.substr(i).starts_with(u"<!--")) {
      const std::size_t end = rest.find(u"-->", i + 4);
      if (end == rest.npos) return false;
      i = end + 3;
    } else if (rest.substr(i).starts_with(u"<?")) {
      const std::size_t end = rest.find(u"?>", i + 2);
      if (end == rest.npos) return false;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Some "</FictionBook>" (or "</prefix:FictionBook >", or in lower case) with
// only what XML allows after it to the end.
bool EndsAsBookEnds(std::u16string_view text, bool bytes) {
  for (std::size_t at = text.find(u"</"); at != text.npos; at = text.find(u"</", at + 1)) {
    std::size_t i = at + 2, prefixEnd = i;
    while (prefixEnd < text.size() && IsNameUnit(text[prefixEnd])) ++prefixEnd;
    if (prefixEnd < text.size() && text[prefixEnd] == u':') i = prefixEnd + 1;
    const std::u16string_view name = text.substr(i);
    if (!name.starts_with(u"FictionBook") && !name.starts_with(u"fictionbook")) continue;
    i += 11;
    while (i < text.size() && IsXmlSpace(text[i])) ++i;
    if (i < text.size() && text[i] == u'>' && IsAllowedAfterRoot(text.substr(i + 1), bytes))
      return true;
  }
  return false;
}

// The bytes at offset, from the tail when it holds them, else read.
bool BytesAt(fs::ReadOnlyFile& book, std::string_view tail, std::int64_t tailStart,
             std::int64_t offset, std::size_t size, std::string& out) {
  if (offset >= tailStart && offset - tailStart + static_cast<std::int64_t>(size) <=
                                 static_cast<std::int64_t>(tail.size())) {
    out.assign(tail.substr(static_cast<std::size_t>(offset - tailStart), size));
    return true;
  }
  out.assign(size, '\0');
  return book.ReadAt(offset, out.data(), size) == size;
}

// The central directory lies just before its end record, holds as many
// entries as the record says and nothing else, and each entry's local
// header and data lie before it.
bool DirectoryAgrees(fs::ReadOnlyFile& book, std::string_view tail, std::int64_t tailStart,
                     std::size_t record) {
  namespace end = zip::end_record;
  namespace central = zip::central_record;
  namespace local = zip::local_header;
  const std::uint32_t entriesHere = Le(tail, record + end::kDiskEntries, 2),
                      entries = Le(tail, record + end::kEntries, 2);
  const std::int64_t directorySize = Le(tail, record + end::kDirectorySize, 4),
                     directory = Le(tail, record + end::kDirectoryOffset, 4);
  // ZIP64 keeps its counts and sizes elsewhere: its end record is all that
  // is asked.
  if (entries == 0xFFFF || directory == 0xFFFFFFFF || directorySize == 0xFFFFFFFF) return true;
  // No book's archive lists enough to need more: a larger one is not held.
  if (directorySize > kLargestDirectory) return false;
  if (entries == 0 || entriesHere != entries ||
      directory + directorySize != tailStart + static_cast<std::int64_t>(record))
    return false;
  std::string listing, header;
  if (!BytesAt(book, tail, tailStart, directory, static_cast<std::size_t>(directorySize), listing))
    return false;
  std::size_t at = 0;
  for (std::uint32_t n = 0; n < entries; ++n) {
    if (at + central::kFixedSize > listing.size() || Le(listing, at, 4) != central::kSignature)
      return false;
    const std::int64_t packed = Le(listing, at + central::kCompressedSize, 4),
                       offset = Le(listing, at + central::kLocalOffset, 4);
    at += central::kFixedSize + Le(listing, at + central::kNameLength, 2) +
          Le(listing, at + central::kExtraLength, 2) + Le(listing, at + central::kCommentLength, 2);
    if (at > listing.size()) return false;
    if (packed == 0xFFFFFFFF || offset == 0xFFFFFFFF) continue;
    std::int64_t last = offset + local::kFixedSize + packed;
    if (n < kLocalHeadersRead) {
      if (!BytesAt(book, tail, tailStart, offset, local::kFixedSize, header) ||
          Le(header, 0, 4) != local::kSignature)
        return false;
      last += Le(header, local::kNameLength, 2) + Le(header, local::kExtraLength, 2);
    }
    if (last > directory) return false;
  }
  return at == listing.size();
}

bool ZipLooksWhole(fs::ReadOnlyFile& book, std::string_view tail, std::int64_t tailStart) {
  const std::optional<std::size_t> record =
      zip::FindEndRecord(reinterpret_cast<const unsigned char*>(tail.data()), tail.size());
  return record && DirectoryAgrees(book, tail, tailStart, *record);
}

// Counts the NULs that end the bytes into run, from the run before them;
// true once a run grows longer than kLongestNulRun.
bool LongNulRun(const char* bytes, std::size_t size, std::size_t& run) {
  const char* const end = bytes + size;
  for (const char* p = bytes; p < end;) {
    if (*p != '\0') {
      run = 0;
      const void* nul = std::memchr(p, '\0', static_cast<std::size_t>(end - p));
      if (!nul) return false;
      p = static_cast<const char*>(nul);
      continue;
    }
    if (++run > kLongestNulRun) return true;
    ++p;
  }
  return false;
}

}  // namespace

bool BookLooksWhole(fs::ReadOnlyFile& book, const std::u16string& path) {
  // What the open saw: a book written to since is caught by its copy.
  const std::int64_t size = book.Stamp().size;
  if (size <= 0 || book.HasHoles()) return false;
  // A plain .zip of one book counts as a zipped book too.
  const bool zipped = !ZippedBookExtension(path).empty();
  const std::int64_t tailStart = size - std::min(size, zipped ? kZipTail : kTextTail);
  // Filled by each read before it is looked at.
  const std::unique_ptr<char[]> chunk(
      new char[static_cast<std::size_t>(std::min<std::int64_t>(size, kChunk))]);
  std::string head, tail;
  std::size_t run = 0;
  for (std::int64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kChunk));
    if (book.ReadAt(at, chunk.get(), want) != want) return false;
    if (LongNulRun(chunk.get(), want, run)) return false;
    if (at == 0) head.assign(chunk.get(), std::min<std::size_t>(want, 2));
    if (at + static_cast<std::int64_t>(want) > tailStart) {
      const auto from = static_cast<std::size_t>(std::max(at, tailStart) - at);
      tail.append(chunk.get() + from, want - from);
    }
    at += static_cast<std::int64_t>(want);
  }
  if (zipped) return ZipLooksWhole(book, tail, tailStart);
  const Units units = UnitsOf(head);
  // UTF-16 units start at even offsets.
  if (units != Units::Bytes && tailStart % 2 != 0) tail.erase(0, 1);
  const bool bytes = units == Units::Bytes;
  // A book's end found in the tail's last bytes is found in the whole tail
  // too (only what follows the closing tag is judged), and a whole book's
  // end nearly always lies there: the whole tail only where it does not.
  constexpr std::size_t kLastBytes = 512;
  if (tail.size() > kLastBytes) {
    // At a unit's start.
    const std::size_t from = (tail.size() - kLastBytes) & ~std::size_t{bytes ? 0u : 1u};
    if (EndsAsBookEnds(UnitsOfTail(std::string_view(tail).substr(from), units), bytes)) return true;
  }
  return EndsAsBookEnds(UnitsOfTail(tail, units), bytes);
}

}  // namespace tomeshift
