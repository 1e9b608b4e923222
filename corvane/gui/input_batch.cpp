/*
 * Remembers the keys pressed and turns back their release. Nothing empties the list, so each frame
 * needs a new object.
 */
#include "corvane/gui/input_batch.hpp"

#include <algorithm>

namespace corvane::gui {

bool InputBatch::takes(const SDL_Event& event) {
  if (event.type == SDL_KEYDOWN) {
    pressed_.push_back(event.key.keysym.scancode);
  } else if (event.type == SDL_KEYUP) {
    if (std::find(pressed_.begin(), pressed_.end(), event.key.keysym.scancode) != pressed_.end()) return false;
  }
  return true;
}

}  // namespace corvane::gui
