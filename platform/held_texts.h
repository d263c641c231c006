// Texts set between two paints of a drop, held for the next paint by both
// window layers: a control that paints at once costs the screen a round trip
// for every book.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/window.h"

namespace tomeshift {

class HeldTexts {
 public:
  // A control's newer text replaces the one held for it.
  void Hold(Control control, const std::u16string& text) {
    auto held = std::find_if(texts_.begin(), texts_.end(),
                             [&](const auto& t) { return t.first == control; });
    if (held != texts_.end())
      held->second = text;
    else
      texts_.emplace_back(control, text);
  }
  // Hands each held text to show(control, text) and holds none afterwards.
  template <typename Show>
  void Release(Show show) {
    for (const auto& [control, text] : texts_) show(control, text);
    texts_.clear();
  }
  void Clear() { texts_.clear(); }

 private:
  std::vector<std::pair<Control, std::u16string>> texts_;
};

}  // namespace tomeshift
