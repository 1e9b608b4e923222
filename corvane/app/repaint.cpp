#include "corvane/app/repaint.hpp"

namespace corvane::app {

void RepaintScheduler::request_by(Clock::time_point at) {
  if (!deadline_ || at < *deadline_) deadline_ = at;
}

void RepaintScheduler::input_arrived() { frames_after_input_ = kFramesAfterInput + 1; }

void RepaintScheduler::frame_drawn(Clock::time_point now) {
  if (frames_after_input_ > 0) --frames_after_input_;
  if (deadline_ && *deadline_ <= now) deadline_.reset();
}

std::optional<std::chrono::milliseconds> RepaintScheduler::wait_from(Clock::time_point now) const {
  if (frames_after_input_ > 0) return std::chrono::milliseconds(0);
  if (!deadline_) return std::nullopt;
  if (*deadline_ <= now) return std::chrono::milliseconds(0);
  // Rounded up: waking a little early would only draw a frame that asks to wait again.
  return std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now);
}

}  // namespace corvane::app
