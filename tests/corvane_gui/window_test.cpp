// The real window under Xvfb: snapshots of the scenes drawn by corvane-snapshots, and the
// program itself started, inspected with xprop, photographed and stopped with SIGTERM.
// Pixels are not compared with references (fonts and Mesa change); the checks are the
// colours of patches that only the layout decides. Without xvfb-run the tests skip.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvane/app/layout.hpp"
#include "corvane/app/theme.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/support/config_home.hpp"

namespace fs = std::filesystem;
namespace app = corvane::app;
using corvane::testing::run_command;

namespace {

const fs::path kSnapshots = fs::path(CORVANE_BINARY_DIR) / "snapshots";
const fs::path kSnapshotTool = fs::path(CORVANE_BINARY_DIR) / "tests" / "corvane-snapshots";
const fs::path kCorvane = fs::path(CORVANE_BINARY_DIR) / "corvane" / "corvane";
const fs::path kSmokeScript = fs::path(CORVANE_SOURCE_DIR) / "tests" / "corvane_gui" / "smoke.sh";

// Under the sanitizers the window processes keep AddressSanitizer but not its leak check:
// SDL 2.26 opens libdbus for the screensaver and input methods and never shuts it down,
// and the blocks hanging off libdbus's process-wide data were allocated from modules
// unloaded before the check, so no suppression can name them. The window's own logic
// is leak-checked in the headless tests.
const std::string kWindowEnv = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";

std::optional<std::string> xvfb_missing() {
  for (const char* tool : {"xvfb-run", "Xvfb", "xauth"}) {
    if (run_command(std::string("command -v ") + tool + " >/dev/null") != 0) {
      return std::string(tool) + " is not installed (Debian packages xvfb, xauth)";
    }
  }
  return std::nullopt;
}

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;

  app::Color32 at(int x, int y) const {
    const unsigned char* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], 255};
  }
  // The most frequent colour in the rectangle.
  app::Color32 dominant(int x0, int y0, int x1, int y1) const {
    std::map<std::uint32_t, int> counts;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const app::Color32 c = at(x, y);
        ++counts[(c.r << 16) | (c.g << 8) | c.b];
      }
    }
    std::uint32_t best = 0;
    int most = -1;
    for (const auto& [colour, n] : counts) {
      if (n > most) most = n, best = colour;
    }
    return {static_cast<std::uint8_t>(best >> 16), static_cast<std::uint8_t>(best >> 8),
            static_cast<std::uint8_t>(best), 255};
  }
  int count_near(app::Color32 want, int x0, int y0, int x1, int y1, int tolerance = 6) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const app::Color32 c = at(x, y);
        if (std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
            std::abs(c.b - want.b) <= tolerance) {
          ++n;
        }
      }
    }
    return n;
  }
  int distinct_colours() const {
    std::map<std::uint32_t, int> seen;
    for (int y = 0; y < height; y += 2) {
      for (int x = 0; x < width; x += 2) {
        const app::Color32 c = at(x, y);
        seen[(c.r << 16) | (c.g << 8) | c.b] = 1;
      }
    }
    return static_cast<int>(seen.size());
  }
};

std::optional<Image> load(const fs::path& path) {
  Image image;
  int channels = 0;
  unsigned char* data = stbi_load(path.c_str(), &image.width, &image.height, &channels, 4);
  if (data == nullptr) return std::nullopt;
  image.rgba.assign(data, data + static_cast<std::size_t>(image.width) * image.height * 4);
  stbi_image_free(data);
  return image;
}

// Black at alpha 100 over `under`, `times` times, as the backdrops lay it.
app::Color32 dimmed(app::Color32 under, int times) {
  for (int i = 0; i < times; ++i) under = {
      static_cast<std::uint8_t>(under.r * 155 / 255.0 + 0.5), static_cast<std::uint8_t>(under.g * 155 / 255.0 + 0.5),
      static_cast<std::uint8_t>(under.b * 155 / 255.0 + 0.5), 255};
  return under;
}

// A premultiplied colour laid over an opaque one.
app::Color32 over(app::Color32 top, app::Color32 under) {
  const auto one = [&](std::uint8_t t, std::uint8_t u) {
    return static_cast<std::uint8_t>(t + u * (255 - top.a) / 255.0 + 0.5);
  };
  return {one(top.r, under.r), one(top.g, under.g), one(top.b, under.b), 255};
}

void expect_near(app::Color32 got, app::Color32 want, int tolerance, const char* what) {
  EXPECT_TRUE(std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
              std::abs(got.b - want.b) <= tolerance)
      << what << ": got " << int(got.r) << "," << int(got.g) << "," << int(got.b) << " want " << int(want.r) << ","
      << int(want.g) << "," << int(want.b);
}

struct Shot {
  std::string scene, theme;
  int width, height;
  std::string file() const { return scene + "-" + theme + "-" + std::to_string(width) + "x" + std::to_string(height) + ".png"; }
};

std::vector<Shot> shots() {
  return {{"connect", "light", 980, 680}, {"connect", "dark", 980, 680},       {"connect", "light", 600, 440},
          {"connect", "dark", 600, 440},  {"sheet", "light", 980, 680},        {"sheet", "dark", 980, 680},
          {"sheet-prompt", "dark", 980, 680}, {"gallery", "light", 980, 680}, {"gallery", "dark", 980, 680}};
}

Image shot(const std::string& file) {
  auto image = load(kSnapshots / file);
  EXPECT_TRUE(image) << file;
  return image.value_or(Image{});
}

// Draws every scene into build/snapshots under one Xvfb; empty when all were written,
// else the tools' output.
std::string take_snapshots() {
    fs::create_directories(kSnapshots);
    std::string script;
    for (const Shot& s : shots()) {
      if (!script.empty()) script += " && ";
      script += kSnapshotTool.string() + " --scene " + s.scene + " --theme " + s.theme + " --size " +
                std::to_string(s.width) + "x" + std::to_string(s.height) + " --out " + (kSnapshots / s.file()).string();
    }
  std::string output;
  const int status = run_command(kWindowEnv + "xvfb-run -a -s '-screen 0 1280x800x24' sh -c '" + script + "'", &output);
  return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + output;
}

void check_connect_prompt() {
  for (const Shot& s : shots()) {
    if (s.scene != "connect") continue;
    SCOPED_TRACE(s.file());
    const Image image = shot(s.file());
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
    const Image image = shot(std::string("sheet-") + theme + "-980x680.png");
    ASSERT_EQ(image.width, 980);
    const auto& p = app::palette(std::string(theme) == "dark");
    // Outside the sheet: the side panel under one backdrop.
    expect_near(image.dominant(4, 600, 100, 670), dimmed(p.surface, 1), 2, "backdrop");
    // Inside the sheet, below its log lines: the card.
    expect_near(image.dominant(300, 560, 680, 590), p.card, 1, "card");
  }
}

void check_prompt_over_sheet() {
  const Image image = shot("sheet-prompt-dark-980x680.png");
  const auto& p = app::palette(true);
  expect_near(image.dominant(4, 600, 100, 670), dimmed(p.surface, 2), 2, "two backdrops");
  // Inside the sheet but outside the prompt: the sheet's card under the prompt's backdrop.
  expect_near(image.dominant(230, 570, 300, 590), dimmed(p.card, 1), 2, "sheet under one backdrop");
  expect_near(image.at(490, 340), p.card, 1, "the prompt's card");
}

void check_gallery() {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    const Image image = shot(std::string("gallery-") + theme + "-980x680.png");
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
  const std::string failure = take_snapshots();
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
  if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
  for (const char* tool : {"xprop", "xdotool", "import"}) {
    if (run_command(std::string("command -v ") + tool + " >/dev/null") != 0) {
      GTEST_SKIP() << tool << " is not installed (Debian packages x11-utils, xdotool, imagemagick)";
    }
  }
  fs::create_directories(kSnapshots);
  std::string output;
  const int status = run_command(kWindowEnv + "xvfb-run -a -s '-screen 0 1280x800x24' bash " + kSmokeScript.string() + " " +
                                     kCorvane.string() + " " + (kSnapshots / "smoke-dark.png").string(),
                                 &output);
  EXPECT_EQ(status, 0) << output;
  for (const char* line : {"class: \"org.tarnwick.Corvane\", \"org.tarnwick.Corvane\"", "minimum: 600 by 440",
                           "icon: 512 by 512", "pid: ours", "shot: 980x680", "exit: 0", "config: untouched",
                           "imgui.ini: none"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  const auto image = load(kSnapshots / "smoke-dark.png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 980);
  EXPECT_EQ(image->height, 680);
  expect_near(image->dominant(600, 600, 900, 660), app::palette(true).background, 1, "black centre");
}

TEST(WindowSmoke, WithoutADisplayItFailsWithSdlsError) {
  corvane::testing::ConfigHome home;
  std::string output;
  const int status = run_command("env -u DISPLAY -u WAYLAND_DISPLAY CORVANE_THEME=dark " + kCorvane.string(), &output);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("Error: "), std::string::npos) << output;
}
