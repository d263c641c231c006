// The zip records a book's archive is read by: their signatures, their fixed
// sizes and the offsets of the fields used within them, and where the end
// record lies. Inside filing/book/ only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tomeshift::zip {

inline std::uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

namespace end_record {
constexpr std::uint32_t kSignature = 0x06054b50;
constexpr std::size_t kFixedSize = 22;
// Its comment, at most this long, is all that may follow it.
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kDisk = 4, kDirectoryDisk = 6, kDiskEntries = 8, kEntries = 10,
                      kDirectorySize = 12, kDirectoryOffset = 16, kCommentLength = 20;
}  // namespace end_record
namespace central_record {
constexpr std::uint32_t kSignature = 0x02014b50;
constexpr std::size_t kFixedSize = 46;
constexpr std::size_t kFlags = 8, kMethod = 10, kCompressedSize = 20, kUncompressedSize = 24,
                      kNameLength = 28, kExtraLength = 30, kCommentLength = 32, kLocalOffset = 42;
}  // namespace central_record
namespace local_header {
constexpr std::uint32_t kSignature = 0x04034b50;
constexpr std::size_t kFixedSize = 30;
constexpr std::size_t kFlags = 6, kMethod = 8, kNameLength = 26, kExtraLength = 28;
}  // namespace local_header

// Where the end record lies in tail, the archive's last size bytes: the last
// record whose comment reaches the end exactly. None where no record does.
inline std::optional<std::size_t> FindEndRecord(const unsigned char* tail, std::size_t size) {
  namespace end = end_record;
  if (size < end::kFixedSize) return std::nullopt;
  for (std::size_t at = size - end::kFixedSize + 1; at-- > 0;)
    if (Le32(tail + at) == end::kSignature &&
        at + end::kFixedSize + Le16(tail + at + end::kCommentLength) == size)
      return at;
  return std::nullopt;
}

}  // namespace tomeshift::zip
