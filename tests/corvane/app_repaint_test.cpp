// When the window's loop draws next: the earliest request, and frames after input.
#include <gtest/gtest.h>

#include <chrono>

#include "corvane/app/repaint.hpp"

using corvane::app::RepaintScheduler;
using namespace std::chrono_literals;

TEST(RepaintScheduler, WaitsForTheEarliestRequest) {
  RepaintScheduler s;
  const auto t0 = RepaintScheduler::Clock::time_point(100h);
  EXPECT_FALSE(s.wait_from(t0));  // nothing asked: wait for events only
  s.request_by(t0 + 5s);
  s.request_by(t0 + 83ms);
  s.request_by(t0 + 500ms);
  EXPECT_EQ(s.wait_from(t0), 83ms);
  EXPECT_EQ(s.wait_from(t0 + 82500us), 1ms);  // rounded up, never early
  s.frame_drawn(t0 + 83ms);
  EXPECT_FALSE(s.wait_from(t0 + 83ms));  // spent; each frame asks again
  s.request_by(t0 + 83ms + 5s);
  EXPECT_EQ(s.wait_from(t0 + 1s), 4083ms);
  EXPECT_EQ(s.wait_from(t0 + 10s), 0ms);  // overdue
}

TEST(RepaintScheduler, InputDrawsNowAndTwoMoreFrames) {
  RepaintScheduler s;
  const auto t0 = RepaintScheduler::Clock::time_point(100h);
  s.request_by(t0 + 5s);
  s.input_arrived();
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(s.wait_from(t0), 0ms);
    s.frame_drawn(t0);
  }
  EXPECT_EQ(s.wait_from(t0), 5s);
}
