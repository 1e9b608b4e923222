/*
 * Appends to the caller's deque, then pops from the front down to the limit.
 */
#include "corvane/app/activity_log.hpp"

#include <utility>

namespace corvane::app {

void append_activity_line(std::deque<std::string>& log, std::string line) {
  log.push_back(std::move(line));
  while (log.size() > kActivityLogLines) log.pop_front();
}

}  // namespace corvane::app
