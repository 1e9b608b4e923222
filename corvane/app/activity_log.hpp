#pragma once
// The activity log: the lines the window shows as a history of what happened, oldest
// first, kept exactly as given (no time stamp, no trimming, no merging).
#include <cstddef>
#include <deque>
#include <string>

namespace corvane::app {

inline constexpr std::size_t kActivityLogLines = 300;

// Appends `line` and drops the oldest lines beyond the newest kActivityLogLines.
void append_activity_line(std::deque<std::string>& log, std::string line);

}  // namespace corvane::app
