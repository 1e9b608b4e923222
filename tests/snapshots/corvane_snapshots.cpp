// corvane-snapshots: draws scenes of the window (tests/snapshots/scenes_*.cpp) in one
// theme and size and writes each one's last frame as a PNG, with the item probe of that
// frame as JSON beside it. Test-only; run under a display (xvfb-run).
//
//   corvane-snapshots --theme light|dark --size 980x680 [--scale 2] --out-dir DIR --scenes connect,sheet
//   → DIR/connect-light-980x680.png, DIR/connect-light-980x680.json, ... (at scale 2:
//     connect-light-980x680@2x.png, 1960 by 1360 pixels)
#include <GL/gl.h>
#include <imgui.h>
#include <stb_image_write.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/gui/gl_window.hpp"
#include "corvane/gui/images.hpp"
#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"
#include "platform/fs/fs.hpp"
#include "tests/snapshots/scene.hpp"

namespace gui = corvane::gui;
namespace fs = std::filesystem;
using corvane::snapshots::SceneContext;

namespace corvane::snapshots {

std::map<std::string, SceneSetup>& scenes() {
  static std::map<std::string, SceneSetup> all;
  return all;
}

}  // namespace corvane::snapshots

namespace {

struct Options {
  std::string theme = "light";
  int width = 980;
  int height = 680;
  int scale = 1;  // pixels per point: the PNG is that many times the size
  fs::path out_dir;
  std::vector<std::string> scenes;
};

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

bool parse(int argc, char** argv, Options& o) {
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--theme") {
      o.theme = value;
    } else if (key == "--size") {
      if (std::sscanf(value.c_str(), "%dx%d", &o.width, &o.height) != 2) return false;
    } else if (key == "--scale") {
      if (std::sscanf(value.c_str(), "%d", &o.scale) != 1 || o.scale < 1 || o.scale > 4) return false;
    } else if (key == "--out-dir") {
      o.out_dir = value;
    } else if (key == "--scenes") {
      o.scenes = split(value);
    } else {
      return false;
    }
  }
  return !o.out_dir.empty() && !o.scenes.empty() && (o.theme == "light" || o.theme == "dark") && o.width > 0 &&
         o.height > 0;
}

// A picture for the desktop user: a diagonal two-colour gradient, so that a disc cut
// from its middle square shows both ends.
gui::RgbaImage user_picture() {
  gui::RgbaImage image{96, 64, {}};
  image.pixels.resize(96 * 64 * 4);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      const int t = (x + y) * 255 / (96 + 64);
      unsigned char* p = &image.pixels[(static_cast<std::size_t>(y) * 96 + x) * 4];
      p[0] = static_cast<unsigned char>(240 - t / 2);
      p[1] = static_cast<unsigned char>(120 + t / 3);
      p[2] = static_cast<unsigned char>(60 + t * 2 / 3);
      p[3] = 255;
    }
  }
  return image;
}

// The back buffer as rows top first, opaque.
std::vector<unsigned char> read_pixels(SDL_Window* window, int& w, int& h) {
  SDL_GL_GetDrawableSize(window, &w, &h);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 4);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<unsigned char> flipped(pixels.size());
  for (int y = 0; y < h; ++y) {
    std::memcpy(&flipped[static_cast<std::size_t>(y) * w * 4], &pixels[static_cast<std::size_t>(h - 1 - y) * w * 4],
                static_cast<std::size_t>(w) * 4);
  }
  for (std::size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
  return flipped;
}

struct Textures {
  gui::Texture tarnwick = gui::load_png_texture(gui::embedded_image_png("tarnwick-mark"));
  gui::Texture halvex_light = gui::load_png_texture(gui::embedded_image_png("halvex-light"));
  gui::Texture halvex_dark = gui::load_png_texture(gui::embedded_image_png("halvex-dark"));
  gui::Texture picture = gui::Texture(user_picture());
};

// Draws one scene and writes its files; false (with a line on stderr) when it cannot.
bool draw_scene(gui::GlWindow& window, const Textures& textures, const Options& options, const std::string& name) {
  const auto it = corvane::snapshots::scenes().find(name);
  if (it == corvane::snapshots::scenes().end()) {
    std::fprintf(stderr, "no scene %s\n", name.c_str());
    return false;
  }
  corvane::testing::AppHarness h;  // a temporary configuration folder, recorded jobs
  h.create();
  h.jobs->clear();
  h.app->log("Signed in, team Jo Doe (TEAM000001)");
  h.app->log("Halvex 0.12.0 is on Jo's iPhone");
  SceneContext ctx{h};
  it->second(ctx);

  gui::Images images{textures.tarnwick.id(), textures.halvex_light.id(), textures.halvex_dark.id(), std::nullopt};
  if (ctx.user_picture) images.user_picture = gui::Picture{textures.picture.id(), ImVec2(96, 64)};
  gui::FrameState state;
  gui::ItemProbe probe;
  gui::install_item_probe(&probe);
  const ImVec2 nowhere(-FLT_MAX, -FLT_MAX);
  std::optional<ImVec2> pointer;
  // One frame of nothing first: the last scene's windows and focused field are gone, so
  // this scene's dialogs open as they would for the user. So is the control the keyboard
  // last reached: a dialog of the same controls would wear its ring again.
  window.begin_frame(nowhere);
  window.end_frame(false);
  gui::focus_ring().clear();
  for (int i = 0; i < ctx.frames; ++i) {
    window.refresh_fonts();
    window.begin_frame(pointer.value_or(nowhere));
    probe.clear();
    if (ctx.draw) {
      ctx.draw(images, state);
    } else {
      gui::update(*h.app, images, state);
    }
    window.end_frame(i + 1 < ctx.frames);
    if (ctx.point_at) pointer = ctx.point_at(probe);
  }
  gui::install_item_probe(nullptr);
  int w = 0, hgt = 0;
  const std::vector<unsigned char> pixels = read_pixels(window.window(), w, hgt);
  const std::string stem = name + "-" + options.theme + "-" + std::to_string(options.width) + "x" +
                           std::to_string(options.height) + (options.scale != 1 ? "@" + std::to_string(options.scale) + "x" : "");
  // Tests running side by side may draw the same scene: each file goes into place whole,
  // so that a reader finds the one or the other.
  std::vector<std::uint8_t> png;
  const auto append = [](void* context, void* data, int size) {
    auto& out = *static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
  };
  const fs::path png_path = options.out_dir / (stem + ".png");
  if (stbi_write_png_to_func(append, &png, w, hgt, 4, pixels.data(), w * 4) == 0) {
    std::fprintf(stderr, "couldn't encode %s\n", png_path.c_str());
    return false;
  }
  const platform::fs::WriteOptions unsynced{.sync = false};
  try {
    platform::fs::write_file_atomic(png_path, png, unsynced);
    platform::fs::write_file_atomic(options.out_dir / (stem + ".json"), probe.to_json() + "\n", unsynced);
  } catch (const platform::fs::AtomicWriteError& e) {
    std::fprintf(stderr, "couldn't write: %s\n", e.what());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: corvane-snapshots --theme light|dark --size WxH [--scale N] --out-dir DIR --scenes a,b,...\n");
    return 2;
  }
  ::setenv("CORVANE_THEME", options.theme.c_str(), 1);
  try {
    gui::GlWindow window(
        gui::GlWindowOptions{options.width, options.height, false, true, static_cast<float>(options.scale)});
    window.install_theme();
    bool all = true;
    {
      const Textures textures;
      for (const std::string& name : options.scenes) all = draw_scene(window, textures, options, name) && all;
    }
    return all ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
