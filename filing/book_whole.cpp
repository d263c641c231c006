#include "filing/book_whole.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "filing/book_source.h"

namespace tomeshift {

namespace {

// Enough for the closing tag and what may follow it; for an archive, its
// end record with the longest comment and a small central directory.
constexpr std::int64_t kTextTail = 4096, kZipTail = 22 + 65535 + 4096;

std::uint32_t Le(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

bool IsSpaceOrNul(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EndsWithClosingTag(std::string tail) {
  // UTF-16's NULs go: the tag is ASCII in every encoding a book comes in.
  std::erase(tail, '\0');
  while (!tail.empty() && IsSpaceOrNul(tail.back())) tail.pop_back();
  if (tail.empty() || tail.back() != '>') return false;
  tail.pop_back();
  while (!tail.empty() && IsSpaceOrNul(tail.back())) tail.pop_back();
  constexpr std::string_view kName = "FictionBook";
  if (!std::string_view(tail).ends_with(kName)) return false;
  tail.resize(tail.size() - kName.size());
  // "</FictionBook>" or "</prefix:FictionBook>".
  if (!tail.empty() && tail.back() == ':') {
    tail.pop_back();
    while (!tail.empty() && tail.back() != '/' && tail.back() != '<' && !IsSpaceOrNul(tail.back()))
      tail.pop_back();
  }
  return std::string_view(tail).ends_with("</");
}

bool ZipLooksWhole(std::string_view tail, std::int64_t size) {
  const std::int64_t tailStart = size - static_cast<std::int64_t>(tail.size());
  // The end record is the last one whose comment reaches the end exactly.
  for (std::size_t at = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; at-- > 0;) {
    if (Le(tail, at, 4) != 0x06054b50) continue;
    if (at + 22 + Le(tail, at + 20, 2) != tail.size()) continue;
    const std::int64_t record = tailStart + static_cast<std::int64_t>(at);
    const std::int64_t directorySize = Le(tail, at + 12, 4), directory = Le(tail, at + 16, 4);
    // ZIP64 keeps its sizes elsewhere: its end record is all that is asked.
    if (directory == 0xFFFFFFFF || directorySize == 0xFFFFFFFF) return true;
    if (Le(tail, at + 10, 2) == 0 || directory + directorySize != record) return false;
    // The directory's first entry, where it was read: its data must lie
    // before the directory.
    if (directory < tailStart) return true;
    const std::size_t entry = static_cast<std::size_t>(directory - tailStart);
    if (entry + 46 > tail.size() || Le(tail, entry, 4) != 0x02014b50) return false;
    const std::int64_t packed = Le(tail, entry + 20, 4), nameLength = Le(tail, entry + 28, 2),
                       local = Le(tail, entry + 42, 4);
    return local + 30 + nameLength + packed <= directory;
  }
  return false;
}

}  // namespace

bool BookLooksWhole(fs::ReadOnlyFile& book, const std::u16string& path) {
  // What the open saw: a book written to since is caught by its copy.
  const std::int64_t size = book.Stamp().size;
  if (size <= 0) return false;
  // A plain .zip of one book counts as a zipped book too.
  const bool zipped = !ZippedBookExtension(path).empty();
  const std::int64_t want = std::min(size, zipped ? kZipTail : kTextTail);
  std::string tail(static_cast<std::size_t>(want), '\0');
  if (book.ReadAt(size - want, tail.data(), tail.size()) != tail.size()) return false;
  return zipped ? ZipLooksWhole(tail, size) : EndsWithClosingTag(std::move(tail));
}

}  // namespace tomeshift
