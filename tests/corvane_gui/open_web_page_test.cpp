// open_web_page hands only an absolute http(s) address to the desktop's opener, as its one
// argument: an xdg-open stand-in first on PATH records every run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "corvane/gui/frame.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

const std::string kFakeXdgOpenDir = std::string(CORVANE_SOURCE_DIR) + "/tests/fakes/xdg-open";

// Every finished record in `dir`: one argument list each.
std::vector<std::vector<std::string>> runs_in(const std::filesystem::path& dir) {
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") continue;
    const std::string bytes = corvane::testing::read_text(entry.path());
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t end = bytes.find('\0', at);
      argv.push_back(bytes.substr(at, end - at));
      at = end + 1;
    }
    out.push_back(std::move(argv));
  }
  return out;
}

}  // namespace

TEST(OpenWebPage, OnlyAnAbsoluteWebAddressReachesXdgOpen) {
  platform::fs::TempDir records{"corvane-xdg-open"};
  corvane::testing::ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("PATH", kFakeXdgOpenDir + ":" + (path ? path : "/usr/bin:/bin"));
  env.set("FAKE_XDG_OPEN_DIR", records.path().string());

  for (const char* refused : {"file:///etc/passwd", "javascript:x", "-x", "\n", "", "/corvane"}) {
    corvane::gui::open_web_page(refused);
  }
  corvane::gui::open_web_page("https://x/corvane");

  // The opener runs detached: wait for its record (the refused ones never start one, and
  // they were asked for first).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (runs_in(records.path()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(runs_in(records.path()), (std::vector<std::vector<std::string>>{{"https://x/corvane"}}));
}
