// The theme following the desktop while the window runs: the simulated portal on a
// private session bus switches its colour scheme and sends SettingChanged; the watch reads
// it between frames and the next frame is drawn in the other palette, unless
// CORVANE_THEME chose the theme.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "corvane/desktop/desktop.hpp"
#include "corvane/gui/theme.hpp"
#include "platform/dbus/connection.hpp"
#include "tests/fakes/private_bus.hpp"
#include "tests/support/headless_imgui.hpp"
#include "tests/support/scoped_env.hpp"

namespace gui = corvane::gui;
using namespace std::chrono_literals;

namespace {

const std::string kThemeFollowPortal = std::string(CORVANE_SOURCE_DIR) + "/tests/fakes/portal/fake_portal.py";

class ThemeFollow : public corvane::testing::HeadlessImGui {
 protected:
  // Starts the portal answering light; empty when it runs, else why not.
  std::string start_portal() {
    if (!bus.unavailable_reason().empty()) return bus.unavailable_reason();
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    portal.emplace(std::vector<std::string>{"/usr/bin/python3", kThemeFollowPortal, "--color-scheme", "2"});
    if (portal->read_line(20s) != "ready") return "the simulated portal did not start (python3-dbus, python3-gi?)";
    return {};
  }
  // The desktop's user switches the scheme: the portal sends SettingChanged.
  void switch_desktop(std::uint32_t scheme) {
    auto connection = platform::dbus::Connection::session();
    auto call = platform::dbus::Message::method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                     "org.corvane.test.Portal", "ChangeColorScheme");
    platform::dbus::Writer(call).uint32(scheme);
    connection.call(call, 10s);
  }
  // What the window's loop does between frames, until the watch hears of the switch;
  // whether the theme then changed. Bounded generously: the portal is another process.
  std::optional<bool> between_frames(corvane::desktop::ColorSchemeWatch& watch) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (auto scheme = watch.take_change()) return gui::follow_desktop_scheme(scheme);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  test_fakes::PrivateSessionBus bus;
  corvane::testing::ScopedEnv env;
  std::optional<test_fakes::ChildProcess> portal;
};

}  // namespace

TEST_F(ThemeFollow, ASwitchOfTheDesktopReachesTheNextFrameUnlessCorvaneThemeChose) {
  struct Case {
    std::optional<std::string> corvane_theme;
    bool dark_after;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"light", false}}) {
    SCOPED_TRACE(c.corvane_theme.value_or("(unset)"));
    corvane::testing::ScopedEnv theme("CORVANE_THEME", c.corvane_theme);
    gui::install_theme([] { return std::optional<std::uint32_t>(2); });
    ASSERT_FALSE(gui::theme_is_dark());
    if (!portal) {
      if (const std::string reason = start_portal(); !reason.empty()) GTEST_SKIP() << reason;
    }
    auto watch = corvane::desktop::ColorSchemeWatch::start();
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch->take_change());  // nothing switched yet
    switch_desktop(1);
    const std::optional<bool> changed = between_frames(*watch);
    ASSERT_TRUE(changed) << "the watch never heard of the switch";
    EXPECT_EQ(*changed, c.dark_after);
    frame(kNowhere, false, [] {});
    EXPECT_EQ(gui::theme_is_dark(), c.dark_after);
    const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    const ImVec4 expected = gui::to_vec4(corvane::app::palette(c.dark_after).background);
    EXPECT_EQ(background.x, expected.x);
    EXPECT_EQ(background.z, expected.z);
    switch_desktop(2);  // back, for the next case
    EXPECT_TRUE(between_frames(*watch));
  }
}
