/*
 * Reads the steady clock for the timers and settings::unix_time_now() for signature expiry.
 */
#include "corvane/app/clock_and_keychain.hpp"

#include "corvane/settings/settings.hpp"

namespace corvane::app {

std::chrono::steady_clock::time_point SystemClock::mono() const { return std::chrono::steady_clock::now(); }
std::uint64_t SystemClock::wall() const { return settings::unix_time_now(); }

}  // namespace corvane::app
