// settings-writer: a second program that records devices in the settings of the
// configuration folder named by $XDG_CONFIG_HOME, as another Corvane's window does after
// each install, for tests that run several at once against one folder.
//
//   settings-writer PREFIX COUNT
//
// Loads the settings once, then records the devices PREFIX-0 to PREFIX-{COUNT-1} one after
// the other, each with its own expiry, saving after each one and holding the records the
// save wrote, as the window does; prints "saved UDID" or
// "failed UDID ERROR" for each. Exits 0 once all are done.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ambrel/report.hpp"
#include "corvane/settings/settings.hpp"

int main(int argc, char** argv) {
  std::uint64_t count = 0;
  const std::string_view count_text = argc == 3 ? argv[2] : "";
  auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (argc != 3 || ec != std::errc() || end != count_text.data() + count_text.size()) {
    std::fputs("usage: settings-writer PREFIX COUNT\n", stderr);
    return 2;
  }
  corvane::settings::Config config = corvane::settings::Config::load();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string udid = fmt::format("{}-{}", argv[1], i);
    config.devices[udid] = corvane::settings::DeviceRecord{udid, "org.tarnwick.halvex", 1'700'000'000 + i,
                                                           1'700'604'800 + i};
    try {
      config.devices = config.save();
      fmt::print("saved {}\n", udid);
    } catch (...) {
      fmt::print("failed {} {}\n", udid, ambrel::Report::current().chain());
    }
  }
  std::fflush(stdout);
  return 0;
}
