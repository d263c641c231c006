// The names of our own named temporaries: <prefix><pid>-<counter><suffix>,
// or <prefix><pid>-<counter>-<hash><suffix> for one that will be named by a
// claim, hash the 16 hex digits of the claimed name's NameHash. Only a name
// of exactly that pattern is ever ours to clean up. No book name
// has it: a built name holds a space, and a name kept as it was ends in a
// book extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tomeshift::fs {

// FNV-1a of a name's bytes (code units): what a claim's temporary names.
template <class Char>
std::uint64_t NameHash(std::basic_string_view<Char> name) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (Char c : name) {
    hash ^= static_cast<std::uint64_t>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

// The pid in name when it has exactly the pattern (a pid of at most 9
// digits, a counter of at most 10), else 0. claimed: set to the hash of the
// claimed name where the name has one, else to none.
template <class Char>
std::uint32_t PidOfTemporaryName(std::basic_string_view<Char> name,
                                 std::basic_string_view<Char> prefix,
                                 std::basic_string_view<Char> suffix,
                                 std::optional<std::uint64_t>* claimed = nullptr) {
  const auto isDigits = [](std::basic_string_view<Char> s, std::size_t most) {
    if (s.empty() || s.size() > most) return false;
    for (Char c : s)
      if (c < Char('0') || c > Char('9')) return false;
    return true;
  };
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return 0;
  std::basic_string_view<Char> middle =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto dash = middle.find(Char('-'));
  if (dash == std::basic_string_view<Char>::npos || !isDigits(middle.substr(0, dash), 9)) return 0;
  std::basic_string_view<Char> counter = middle.substr(dash + 1);
  std::uint64_t hash = 0;
  bool hashed = false;
  if (const auto second = counter.find(Char('-')); second != std::basic_string_view<Char>::npos) {
    const std::basic_string_view<Char> hex = counter.substr(second + 1);
    if (hex.size() != 16) return 0;
    for (Char c : hex) {
      const int digit = c >= Char('0') && c <= Char('9')   ? static_cast<int>(c - Char('0'))
                        : c >= Char('a') && c <= Char('f') ? static_cast<int>(c - Char('a')) + 10
                                                           : -1;
      if (digit < 0) return 0;
      hash = hash << 4 | static_cast<std::uint64_t>(digit);
    }
    counter = counter.substr(0, second);
    hashed = true;
  }
  if (!isDigits(counter, 10)) return 0;
  std::uint32_t pid = 0;
  for (Char c : middle.substr(0, dash)) pid = pid * 10 + static_cast<std::uint32_t>(c - Char('0'));
  if (claimed) *claimed = hashed ? std::optional<std::uint64_t>(hash) : std::nullopt;
  return pid;
}

}  // namespace tomeshift::fs
