// The names of our own named temporaries: <prefix><pid>-<counter><suffix>.
// Only a name of exactly that pattern is ever ours to clean up. No book name
// has it: a built name holds a space, and a name kept as it was ends in a
// book extension.
#pragma once

#include <cstdint>
#include <string_view>

namespace tomeshift::fs {

// The pid in name when it has exactly the pattern (a pid of at most 9
// digits, a counter of at most 10), else 0.
template <class Char>
std::uint32_t PidOfTemporaryName(std::basic_string_view<Char> name,
                                 std::basic_string_view<Char> prefix,
                                 std::basic_string_view<Char> suffix) {
  const auto isDigits = [](std::basic_string_view<Char> s, std::size_t most) {
    if (s.empty() || s.size() > most) return false;
    for (Char c : s)
      if (c < Char('0') || c > Char('9')) return false;
    return true;
  };
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return 0;
  const std::basic_string_view<Char> middle =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto dash = middle.find(Char('-'));
  if (dash == std::basic_string_view<Char>::npos || !isDigits(middle.substr(0, dash), 9) ||
      !isDigits(middle.substr(dash + 1), 10))
    return 0;
  std::uint32_t pid = 0;
  for (Char c : middle.substr(0, dash)) pid = pid * 10 + static_cast<std::uint32_t>(c - Char('0'));
  return pid;
}

}  // namespace tomeshift::fs
