// A result let go on purpose. Calls whose result matters are [[nodiscard]];
// where a caller has no use for one, it says so through Ignore, with why
// beside it, so that a reader tells a result meant to be let go from one
// forgotten: Ignore(fs::RemoveFile(temporary), "swept at the next drop").
#pragma once

#include <cstddef>

namespace tomeshift {

template <class Result, std::size_t N>
constexpr void Ignore(const Result&, const char (&why)[N]) {
  static_assert(N > 1, "an ignored result says why it does not matter");
  (void)why;
}

}  // namespace tomeshift
