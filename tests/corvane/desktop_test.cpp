#include "corvane/desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/fakes/private_bus.hpp"
#include "tests/support/scoped_env.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kFakePortal = std::string(CORVANE_SOURCE_DIR) + "/tests/fakes/portal/fake_portal.py";

// The simulated portal on a private bus, answering as `options` say.
struct PortalOnPrivateBus {
  explicit PortalOnPrivateBus(std::vector<std::string> options) {
    if (!bus.unavailable_reason().empty()) {
      reason = bus.unavailable_reason();
      return;
    }
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    std::vector<std::string> argv{"/usr/bin/python3", kFakePortal};
    argv.insert(argv.end(), options.begin(), options.end());
    portal.emplace(argv);
    if (portal->read_line(20s) != "ready") reason = "the simulated portal did not start (python3-dbus, python3-gi?)";
  }

  test_fakes::PrivateSessionBus bus;
  corvane::testing::ScopedEnv env;
  std::optional<test_fakes::ChildProcess> portal;
  std::string reason;
};

}  // namespace

TEST(DesktopColorScheme, ReadsThePortalsAnswer) {
  struct Case {
    std::vector<std::string> options;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {{"--color-scheme", "1"}, 1u},
      {{"--color-scheme", "2"}, 2u},
      {{"--color-scheme", "0"}, 0u},
      {{"--color-scheme", "1", "--nested"}, 1u},  // older portals wrap the value twice
      {{"--text"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    PortalOnPrivateBus portal(c.options);
    if (!portal.reason.empty()) GTEST_SKIP() << portal.reason;
    EXPECT_EQ(corvane::desktop_color_scheme(5s), c.expected);
  }
}

TEST(DesktopColorScheme, NoAnswerIsNone) {
  {
    // A bus without a portal answers at once that nobody owns the name.
    test_fakes::PrivateSessionBus bus;
    if (!bus.unavailable_reason().empty()) GTEST_SKIP() << bus.unavailable_reason();
    corvane::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    EXPECT_EQ(corvane::desktop_color_scheme(5s), std::nullopt);
  }
  {
    corvane::testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
    EXPECT_EQ(corvane::desktop_color_scheme(5s), std::nullopt);
  }
  {
    // A portal that never answers: the short timeout ends the wait.
    PortalOnPrivateBus portal({"--silent"});
    if (!portal.reason.empty()) GTEST_SKIP() << portal.reason;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(corvane::desktop_color_scheme(200ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}
