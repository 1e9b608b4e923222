/*
 * Checks that lines are appended to the activity log unchanged, blank ones and trailing newlines
 * included, and that the oldest is dropped once the log is full.
 */
#include "corvane/app/activity_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace app = corvane::app;

TEST(ActivityLog, KeepsTheNewestThreeHundredLinesAsGiven) {
  std::deque<std::string> log;
  app::append_activity_line(log, "");
  app::append_activity_line(log, "  spaced  \n");
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "");
  EXPECT_EQ(log[1], "  spaced  \n");

  log.clear();
  for (int i = 1; i <= 300; ++i) app::append_activity_line(log, "line " + std::to_string(i));
  EXPECT_EQ(log.size(), 300u);
  EXPECT_EQ(log.front(), "line 1");
  app::append_activity_line(log, "line 301");
  EXPECT_EQ(log.size(), 300u);
  EXPECT_EQ(log.front(), "line 2");
  EXPECT_EQ(log.back(), "line 301");
}
