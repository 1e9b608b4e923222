#pragma once
// What the snapshot checks share: the PNGs and item probes corvane-snapshots writes into
// build/snapshots, drawn under one Xvfb per test, and colour checks on patches that only
// the layout decides. Pixels are never compared with references (fonts and Mesa change).
//
//   const std::vector<Shot> shots = every_shot({"tile-fresh"}, {"light", "dark"}, {{980, 680}, {600, 440}});
//   if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
//   ASSERT_EQ(take_snapshots(shots), "");
//   const Image image = shot(shots[0]);
//   const std::vector<ProbedItem> items = probe_of(shots[0]);
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/app/theme_values.hpp"
#include "corvane/gui/item_probe.hpp"
#include "tests/fakes/macho_toolchain.hpp"

namespace corvane::testing {

namespace snapshot_paths {
inline const std::filesystem::path kSnapshots = std::filesystem::path(CORVANE_BINARY_DIR) / "snapshots";
inline const std::filesystem::path kSnapshotTool = std::filesystem::path(CORVANE_BINARY_DIR) / "tests" / "corvane-snapshots";
}  // namespace snapshot_paths

// Under the sanitizers the window processes keep AddressSanitizer but not its leak check:
// SDL 2.26 opens libdbus for the screensaver and input methods and never shuts it down,
// and the blocks hanging off libdbus's process-wide data were allocated from modules
// unloaded before the check, so no suppression can name them. The window's own logic
// is leak-checked in the headless tests.
inline const std::string kWindowEnv = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";

inline std::optional<std::string> xvfb_missing() {
  for (const char* tool : {"xvfb-run", "Xvfb", "xauth"}) {
    if (run_command(std::string("command -v ") + tool + " >/dev/null") != 0) {
      return std::string(tool) + " is not installed (Debian packages xvfb, xauth)";
    }
  }
  return std::nullopt;
}

// What the smoke runs of the real program need besides Xvfb: finding, inspecting, driving
// and photographing its window.
inline std::optional<std::string> smoke_tools_missing() {
  if (auto missing = xvfb_missing()) return missing;
  for (const char* tool : {"xprop", "xdotool", "import"}) {
    if (run_command(std::string("command -v ") + tool + " >/dev/null") != 0) {
      return std::string(tool) + " is not installed (Debian packages x11-utils, xdotool, imagemagick)";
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

inline std::optional<Image> load(const std::filesystem::path& path) {
  Image image;
  int channels = 0;
  unsigned char* data = stbi_load(path.c_str(), &image.width, &image.height, &channels, 4);
  if (data == nullptr) return std::nullopt;
  image.rgba.assign(data, data + static_cast<std::size_t>(image.width) * image.height * 4);
  stbi_image_free(data);
  return image;
}

// Black at alpha 100 over `under`, `times` times, as the backdrops lay it.
inline app::Color32 dimmed(app::Color32 under, int times) {
  for (int i = 0; i < times; ++i) {
    under = {static_cast<std::uint8_t>(under.r * 155 / 255.0 + 0.5),
             static_cast<std::uint8_t>(under.g * 155 / 255.0 + 0.5),
             static_cast<std::uint8_t>(under.b * 155 / 255.0 + 0.5), 255};
  }
  return under;
}

// A premultiplied colour laid over an opaque one.
inline app::Color32 over(app::Color32 top, app::Color32 under) {
  const auto one = [&](std::uint8_t t, std::uint8_t u) {
    return static_cast<std::uint8_t>(t + u * (255 - top.a) / 255.0 + 0.5);
  };
  return {one(top.r, under.r), one(top.g, under.g), one(top.b, under.b), 255};
}

inline void expect_near(app::Color32 got, app::Color32 want, int tolerance, const std::string& what) {
  EXPECT_TRUE(std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
              std::abs(got.b - want.b) <= tolerance)
      << what << ": got " << int(got.r) << "," << int(got.g) << "," << int(got.b) << " want " << int(want.r) << ","
      << int(want.g) << "," << int(want.b);
}

struct Shot {
  std::string scene, theme;
  int width, height;  // points
  int scale = 1;      // pixels per point
  std::string stem() const {
    return scene + "-" + theme + "-" + std::to_string(width) + "x" + std::to_string(height) +
           (scale != 1 ? "@" + std::to_string(scale) + "x" : "");
  }
  std::string file() const { return stem() + ".png"; }
  bool dark() const { return theme == "dark"; }
};

// A probe's point coordinate as the whole pixel it starts in.
inline int px(float v) { return static_cast<int>(v); }

// Every scene in every theme and size.
inline std::vector<Shot> every_shot(const std::vector<std::string>& scenes, const std::vector<std::string>& themes,
                                    const std::vector<std::pair<int, int>>& sizes) {
  std::vector<Shot> out;
  for (const auto& scene : scenes) {
    for (const auto& theme : themes) {
      for (const auto& [w, h] : sizes) out.push_back({scene, theme, w, h});
    }
  }
  return out;
}

// Draws the shots into build/snapshots under one Xvfb, one tool run per theme and size;
// empty when all were written, else the tools' output.
inline std::string take_snapshots(const std::vector<Shot>& shots) {
  using namespace snapshot_paths;
  std::filesystem::create_directories(kSnapshots);
  std::map<std::string, std::string> runs;  // "--theme T --size WxH" → scene list
  for (const Shot& s : shots) {
    std::string& list = runs["--theme " + s.theme + " --size " + std::to_string(s.width) + "x" +
                             std::to_string(s.height) + " --scale " + std::to_string(s.scale)];
    if (!list.empty()) list += ",";
    list += s.scene;
  }
  std::string script;
  for (const auto& [args, scenes] : runs) {
    if (!script.empty()) script += " && ";
    script += kSnapshotTool.string() + " " + args + " --out-dir " + kSnapshots.string() + " --scenes " + scenes;
  }
  std::string output;
  // Room for the largest shot: 980 by 680 points at two pixels a point.
  const int status = run_command(kWindowEnv + "xvfb-run -a -s '-screen 0 2560x1600x24' sh -c '" + script + "'", &output);
  return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + output;
}

inline Image shot(const Shot& s) {
  auto image = load(snapshot_paths::kSnapshots / s.file());
  EXPECT_TRUE(image) << s.file();
  return image.value_or(Image{});
}

// The item probe written beside the shot.
inline std::vector<gui::ProbedItem> probe_of(const Shot& s) {
  std::ifstream in(snapshot_paths::kSnapshots / (s.stem() + ".json"));
  std::vector<gui::ProbedItem> items;
  if (!in) {
    ADD_FAILURE() << "no probe for " << s.stem();
    return items;
  }
  const auto json = nlohmann::json::parse(in);
  for (const auto& j : json) {
    items.push_back(gui::ProbedItem{j.at("kind"), j.at("label"), ImVec2(j.at("min")[0], j.at("min")[1]),
                                    ImVec2(j.at("max")[0], j.at("max")[1]), j.at("enabled"), j.at("state")});
  }
  return items;
}

// The first probed item with that label (and kind, unless empty), or none.
inline std::optional<gui::ProbedItem> find_item(const std::vector<gui::ProbedItem>& items, std::string_view label,
                                                std::string_view kind = {}) {
  for (const auto& item : items) {
    if (item.label == label && (kind.empty() || item.kind == kind)) return item;
  }
  return std::nullopt;
}

// Whether the item lies inside the rectangle, with `slack` points to spare.
inline bool inside(const gui::ProbedItem& item, ImVec2 min, ImVec2 max, float slack = 0.5f) {
  return item.min.x >= min.x - slack && item.min.y >= min.y - slack && item.max.x <= max.x + slack &&
         item.max.y <= max.y + slack;
}

}  // namespace corvane::testing
