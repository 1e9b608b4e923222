// unique-ids-writer: a second program that adds UniqueIDs to the configuration folder
// named by $XDG_CONFIG_HOME, as another Corvane process would, for tests that run several
// at once against one folder.
//
//   unique-ids-writer FIRST_ECID COUNT
//
// Creates (or reuses) the UniqueID of each ECID from FIRST_ECID on, one after the other,
// and prints one line for each: "saved ECID UNIQUEID" or "failed ECID ERROR". Exits 0
// once all are done.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "ambrel/report.hpp"
#include "corvane/settings/unique_ids.hpp"
#include "platform/async/runtime.hpp"

namespace {

bool parse(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t first = 0, count = 0;
  if (argc != 3 || !parse(argv[1], first) || !parse(argv[2], count)) {
    std::fputs("usage: unique-ids-writer FIRST_ECID COUNT\n", stderr);
    return 2;
  }
  platform::async::Runtime runtime(1, 1);
  for (std::uint64_t ecid = first; ecid < first + count; ++ecid) {
    try {
      const auto made = platform::async::block_on(runtime, corvane::settings::unique_id_get_or_create(ecid));
      fmt::print("saved {} {}\n", ecid, made.unique_id);
    } catch (...) {
      fmt::print("failed {} {}\n", ecid, ambrel::Report::current().chain());
    }
  }
  std::fflush(stdout);
  return 0;
}
