#pragma once
// Dear ImGui 1.86 reads the keyboard as a state per frame: a key pressed and released
// between two frames (a quick tap while a frame was slow) never shows as pressed, and
// Escape or Enter would be lost. So a frame takes the waiting events up to the release of
// a key whose press it has taken; that release opens the next frame.
#include <SDL.h>

#include <vector>

namespace corvane::gui {

class InputBatch {
 public:
  // Whether `event` goes to this frame: false for the release of a key pressed in it.
  bool takes(const SDL_Event& event);

 private:
  std::vector<SDL_Scancode> pressed_;
};

}  // namespace corvane::gui
