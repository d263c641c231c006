// The paths a later start hands to the open window, as both window layers
// carry them: one block of UTF-16 units, each path followed by a zero unit,
// which no path holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tomeshift {

// More than any command line holds; a longer block is refused unread.
inline constexpr std::size_t kMaxHandedUnits = 4 * 1024 * 1024;

inline std::u16string JoinHandedPaths(const std::vector<std::u16string>& paths) {
  std::u16string units;
  for (const std::u16string& path : paths) {
    units += path;
    units += u'\0';
  }
  return units;
}

// Empty paths, and a last one without its zero, are dropped.
inline std::vector<std::u16string> SplitHandedPaths(std::u16string_view units) {
  std::vector<std::u16string> paths;
  std::size_t start = 0;
  for (std::size_t end = units.find(u'\0'); end != std::u16string_view::npos;
       start = end + 1, end = units.find(u'\0', start))
    if (end > start) paths.emplace_back(units.substr(start, end - start));
  return paths;
}

}  // namespace tomeshift
