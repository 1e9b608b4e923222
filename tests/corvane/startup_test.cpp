/*
 * Checks what start-up does to process-wide state. Some tests prepare environment variables with
 * ScopedEnv, run one start-up step and read the outcome back with getenv. The TLS provider goes in
 * once per process, so calls to the whole of run happen in death-test children, where a lambda
 * turns what it saw into an exit code for the parent to compare.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ambrel/report.hpp"
#include "corvane/startup/startup.hpp"
#include "tests/support/config_home.hpp"

using namespace corvane::testing;

TEST(Startup, SessionBusFallsBackToTheRuntimeFoldersBusOnlyWhenUnset) {
  TempFolder with_bus, without_bus;
  // An ordinary empty file is enough here: the fallback is expected to set the address without a
  // listening socket behind it.
  write_text(with_bus.path() / "bus", "");
  struct Case {
    // No value means unset, which is not the same as empty: an empty address stays empty even when
    // the folder has a bus.
    std::optional<std::string> address;
    std::optional<std::string> runtime_dir;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, with_bus.path().string(), "unix:path=" + (with_bus.path() / "bus").string()},
      {"", with_bus.path().string(), ""},
      {"unix:path=/elsewhere", with_bus.path().string(), "unix:path=/elsewhere"},
      {std::nullopt, without_bus.path().string(), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", c.address).set("XDG_RUNTIME_DIR", c.runtime_dir);
    corvane::startup::apply_session_bus_fallback();
    const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.expected)
        << c.address.value_or("(unset)") << " / " << c.runtime_dir.value_or("(unset)");
  }
}

TEST(Startup, TlsProviderIsInstalledOnce) {
  // This holds only while nothing earlier in the same process has installed the provider.
  EXPECT_TRUE(corvane::startup::install_tls_provider());
  EXPECT_FALSE(corvane::startup::install_tls_provider());
}

// Each case in a fresh process: start-up installs the TLS provider once per process.
TEST(Startup, AnyFirstArgumentButDevicesOpensTheWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run_with = [](std::vector<std::string> args, bool window_fails) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The flag and run's status together choose the exit code. A window that opens and then fails
    // must give status 1, hence 4; 6 means that run returned without opening it.
    bool opened = false;
    const int status = corvane::startup::run(static_cast<int>(args.size()), argv.data(),
                                             [&](platform::async::Runtime&) {
                                               opened = true;
                                               if (window_fails) ambrel::fail("No available video device");
                                             });
    // 3: opened and succeeded; 4: opened and failed as it should.
    std::exit(opened ? (status == 0 ? 3 : status == 1 ? 4 : 5) : 6);
  };
  // The match is exact in case and spelling, and an argument that isn't UTF-8 must still reach the
  // window.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"corvane"}, {"corvane", "Devices"}, {"corvane", "--devices"}, {"corvane", "\xff\xfe"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EXIT(run_with(args, false), ::testing::ExitedWithCode(3), "");
  }
  // The pattern is matched against the child's stderr, so the failure has to be printed there as
  // well as returned.
  EXPECT_EXIT(run_with({"corvane"}, true), ::testing::ExitedWithCode(4), "Error: No available video device");
}

TEST(Startup, SetsTheWindowsApplicationId) {
  ScopedEnv env;
  env.set("SDL_VIDEO_X11_WMCLASS", std::nullopt).set("SDL_VIDEO_WAYLAND_WMCLASS", std::nullopt);
  corvane::startup::set_application_id_env();
  EXPECT_STREQ(std::getenv("SDL_VIDEO_X11_WMCLASS"), "org.tarnwick.Corvane");
  EXPECT_STREQ(std::getenv("SDL_VIDEO_WAYLAND_WMCLASS"), "org.tarnwick.Corvane");
}
