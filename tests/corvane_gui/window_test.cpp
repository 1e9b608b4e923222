// The real window under Xvfb: snapshots of the scenes drawn by corvane-snapshots, and the
// program itself started, inspected with xprop, photographed and stopped with SIGTERM.
// Pixels are not compared with references (fonts and Mesa change); the checks are the
// colours of patches that only the layout decides. Without xvfb-run the tests skip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/app/layout.hpp"
#include "corvane/app/theme_values.hpp"
#include "tests/corvane_gui/snapshot_support.hpp"
#include "tests/support/config_home.hpp"

namespace fs = std::filesystem;
namespace app = corvane::app;
using namespace corvane::testing;
using ::testing::HasSubstr;

namespace {

const fs::path kSnapshots = corvane::testing::snapshot_paths::kSnapshots;
const fs::path kCorvane = fs::path(CORVANE_BINARY_DIR) / "corvane" / "corvane";
const fs::path kSmokeScript = fs::path(CORVANE_SOURCE_DIR) / "tests" / "corvane_gui" / "smoke.sh";

std::vector<Shot> shots() {
  std::vector<Shot> out = every_shot({"connect"}, {"light", "dark"}, {{980, 680}, {600, 440}});
  for (const Shot& s : every_shot({"sheet", "gallery"}, {"light", "dark"}, {{980, 680}})) out.push_back(s);
  out.push_back({"sheet-prompt", "dark", 980, 680});
  return out;
}

void check_connect_prompt() {
  for (const Shot& s : shots()) {
    if (s.scene != "connect") continue;
    SCOPED_TRACE(s.file());
    const Image image = shot(s);
    ASSERT_EQ(image.width, s.width);
    ASSERT_EQ(image.height, s.height);
    EXPECT_GT(image.distinct_colours(), 20);  // text was drawn
    const auto& p = app::palette(s.theme == "dark");
    const int side = static_cast<int>(app::layout::side_panel_widths(s.width).default_width);
    // The bottom of each panel holds nothing but its fill.
    expect_near(image.dominant(side + 10, s.height - 60, s.width - 10, s.height - 10), p.background, 1, "central");
    expect_near(image.dominant(4, s.height / 2, side - 10, s.height / 2 + 40), p.surface, 1, "side");
    // "or iPad." in the accent, under "Connect your iPhone".
    const int top = static_cast<int>(app::layout::connect_prompt_top_space(s.height - 42.0f)) + 30;
    EXPECT_GT(image.count_near(p.accent, side, top + 30, s.width, top + 100), 100);
  }
}

void check_sheet() {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    const Image image = shot(Shot{"sheet", theme, 980, 680});
    ASSERT_EQ(image.width, 980);
    const auto& p = app::palette(std::string(theme) == "dark");
    // Outside the sheet: the side panel under one backdrop.
    expect_near(image.dominant(4, 300, 100, 370), dimmed(p.surface, 1), 2, "backdrop");
    // Inside the sheet, below its log lines: the card.
    expect_near(image.dominant(300, 560, 680, 590), p.card, 1, "card");
  }
}

void check_prompt_over_sheet() {
  const Image image = shot(Shot{"sheet-prompt", "dark", 980, 680});
  const auto& p = app::palette(true);
  expect_near(image.dominant(4, 300, 100, 370), dimmed(p.surface, 2), 2, "two backdrops");
  // Inside the sheet but outside the prompt: the sheet's card under the prompt's backdrop.
  expect_near(image.dominant(230, 570, 300, 590), dimmed(p.card, 1), 2, "sheet under one backdrop");
  expect_near(image.at(490, 340), p.card, 1, "the prompt's card");
}

void check_gallery() {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    const Image image = shot(Shot{"gallery", theme, 980, 680});
    const auto& p = app::palette(std::string(theme) == "dark");
    EXPECT_GT(image.count_near(p.accent, 0, 0, 980, 680), 500);
    // The disabled primary button: the faded accent over the panel.
    const auto disabled = over(app::theme_colors(std::string(theme) == "dark").primary_disabled, p.background);
    EXPECT_GT(image.count_near(disabled, 0, 0, 980, 680, 2), 500);
    EXPECT_GT(image.distinct_colours(), 40);
  }
}

}  // namespace

// One test, so that the scenes are drawn once: the checks read the files the run wrote.
TEST(WindowSnapshots, EverySceneLooksAsItsLayoutSays) {
  if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
  const std::string failure = take_snapshots(shots());
  ASSERT_EQ(failure, "");
  {
    SCOPED_TRACE("connect prompt fills the central panel");
    check_connect_prompt();
  }
  {
    SCOPED_TRACE("sheet over a backdrop, with its card");
    check_sheet();
  }
  {
    SCOPED_TRACE("prompt stacked over the sheet");
    check_prompt_over_sheet();
  }
  {
    SCOPED_TRACE("gallery of every widget");
    check_gallery();
  }
}

TEST(WindowSmoke, OpensClosesOnSigtermAndLeavesTheSettingsAlone) {
  if (auto missing = smoke_tools_missing()) GTEST_SKIP() << *missing;
  fs::create_directories(kSnapshots);
  std::string output;
  const int status = run_command(kWindowEnv + "xvfb-run -a -s '-screen 0 1280x800x24' bash " + kSmokeScript.string() + " " +
                                     kCorvane.string() + " " + (kSnapshots / "smoke-dark.png").string(),
                                 &output);
  EXPECT_EQ(status, 0) << output;
  for (const char* line : {"class: \"org.tarnwick.Corvane\", \"org.tarnwick.Corvane\"", "minimum: 600 by 440",
                           "icon: 512 by 512", "pid: ours", "shot: 980x680", "exit: 0", "config: untouched",
                           "imgui.ini: none"}) {
    EXPECT_THAT(output, HasSubstr(line));
  }
  const auto image = load(kSnapshots / "smoke-dark.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 980);
  EXPECT_EQ(image->height, 680);
  expect_near(image->dominant(600, 600, 900, 660), app::palette(true).background, 1, "black centre");
}

TEST(WindowSmoke, OnADesktopScaledByTwoItOpensTwiceAsLarge) {
  if (auto missing = smoke_tools_missing()) GTEST_SKIP() << *missing;
  if (run_command("command -v xrdb >/dev/null") != 0) GTEST_SKIP() << "xrdb is not installed (x11-xserver-utils)";
  fs::create_directories(kSnapshots);
  std::string output;
  // -noreset: the server keeps the resources xrdb sets when xrdb's connection closes.
  const int status =
      run_command(kWindowEnv + "SMOKE_XRESOURCES='Xft.dpi: 192' xvfb-run -a -s '-screen 0 2560x1600x24 -noreset' bash " +
                      kSmokeScript.string() + " " + kCorvane.string() + " " + (kSnapshots / "smoke-dark-2x.png").string(),
                  &output);
  EXPECT_EQ(status, 0) << output;
  for (const char* line : {"minimum: 1200 by 880", "shot: 1960x1360", "exit: 0"}) {
    EXPECT_THAT(output, HasSubstr(line));
  }
  const auto image = load(kSnapshots / "smoke-dark-2x.png");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 1960);
  ASSERT_EQ(image->height, 1360);
  // The layout in points, drawn at two pixels each: the side panel's default width of 245
  // points is 490 pixels; its fill is left of that and the central black right of it.
  const int side = 2 * static_cast<int>(app::layout::side_panel_widths(980).default_width);
  expect_near(image->dominant(20, 600, side - 20, 1000), app::palette(true).surface, 1, "side panel");  // above the account card
  expect_near(image->dominant(side + 40, 1200, 1900, 1300), app::palette(true).background, 1, "central");
}

TEST(WindowSmoke, WithoutADisplayItFailsWithSdlsError) {
  corvane::testing::ConfigHome home;
  std::string output;
  const int status = run_command("env -u DISPLAY -u WAYLAND_DISPLAY CORVANE_THEME=dark " + kCorvane.string(), &output);
  EXPECT_EQ(status, 1) << output;
  EXPECT_THAT(output, HasSubstr("Error: "));
}
