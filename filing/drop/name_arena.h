// Many short texts kept end to end in blocks, each found by a number: no
// allocation of its own per text, and no block moved once written.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tomeshift {

class NameArena {
 public:
  // Where a text lies; its length is the caller's to keep.
  using Place = std::uint64_t;

  Place Add(std::u16string_view text) {
    if (blocks_.empty() || used_ + text.size() > blockSize_) {
      blockSize_ = std::max(kBlock, text.size());
      blocks_.push_back(std::make_unique<char16_t[]>(blockSize_));
      used_ = 0;
    }
    std::copy(text.begin(), text.end(), blocks_.back().get() + used_);
    const Place place = (static_cast<Place>(blocks_.size() - 1) << 32) | used_;
    used_ += text.size();
    return place;
  }
  std::u16string_view At(Place place, std::size_t length) const {
    return {blocks_[place >> 32].get() + (place & 0xFFFFFFFFu), length};
  }

 private:
  static constexpr std::size_t kBlock = 32 * 1024;
  std::vector<std::unique_ptr<char16_t[]>> blocks_;
  std::size_t blockSize_ = 0, used_ = 0;
};

}  // namespace tomeshift
