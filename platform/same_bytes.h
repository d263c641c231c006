// Whether two files hold the same bytes: the one comparison that a check of
// a copy against its book and a check of a book against a library name share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/fs.h"

namespace tomeshift::fs {

// Unreadable is no answer: neither may be taken for the other.
enum class Sameness { Same, Different, Unreadable };

// Each file is read from its start by its own read(offset, buffer, size):
// the bytes read, fewer than size only at its end, or -1 where the read
// failed.
template <class ReadA, class ReadB>
[[nodiscard]] Sameness CompareBytes(const ReadA& readA, const ReadB& readB) {
  static constexpr std::size_t kChunk = 64 * 1024;
  const auto a = std::make_unique_for_overwrite<char[]>(kChunk);
  const auto b = std::make_unique_for_overwrite<char[]>(kChunk);
  for (std::int64_t at = 0;;) {
    const std::int64_t na = readA(at, a.get(), kChunk);
    if (na < 0) return Sameness::Unreadable;
    // At a's end, b must end too: one byte more is asked of it.
    const std::int64_t nb = readB(at, b.get(), na == 0 ? 1 : static_cast<std::size_t>(na));
    if (nb < 0) return Sameness::Unreadable;
    if (nb != na) return Sameness::Different;
    if (na == 0) return Sameness::Same;
    if (std::memcmp(a.get(), b.get(), static_cast<std::size_t>(na)) != 0)
      return Sameness::Different;
    at += na;
  }
}

// The same, of two open files; their read positions are left anywhere.
[[nodiscard]] inline Sameness CompareBytes(ReadOnlyFile& a, ReadOnlyFile& b) {
  const auto reader = [](ReadOnlyFile& file) {
    return [&file](std::int64_t at, char* buffer, std::size_t size) -> std::int64_t {
      const std::size_t got = file.ReadAt(at, buffer, size);
      return file.ReadFailed() ? -1 : static_cast<std::int64_t>(got);
    };
  };
  return CompareBytes(reader(a), reader(b));
}

}  // namespace tomeshift::fs
