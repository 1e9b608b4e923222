#pragma once
// When the window's loop draws its next frame. The loop sleeps in the event wait until the
// earliest repaint a frame asked for (the update's 5 s, the spinner's 83 ms, a focused
// field's caret blink, at once for a frame that moved the keyboard); input wakes it at once and gets two more frames, since the
// toolkit settles hover and focus one frame after the event that changed them.
#include <chrono>
#include <optional>

namespace corvane::app {

class RepaintScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  inline static constexpr int kFramesAfterInput = 2;
  inline static constexpr std::chrono::milliseconds kFocusedFieldInterval{500};

  // A frame is wanted no later than `at`; the earliest request wins.
  void request_by(Clock::time_point at);
  // An event arrived: draw now and the next kFramesAfterInput frames.
  void input_arrived();
  // A frame was drawn at `now`: requests up to now are spent, one frame after input too.
  void frame_drawn(Clock::time_point now);
  // How long the loop may wait for events from `now`: 0 to draw at once, or none to wait
  // without end (nothing asked for).
  std::optional<std::chrono::milliseconds> wait_from(Clock::time_point now) const;

 private:
  std::optional<Clock::time_point> deadline_;
  int frames_after_input_ = 0;
};

}  // namespace corvane::app
