// corvane-snapshots: draws one scene of the window from a fixture App (recorded jobs, fixed
// clocks, a temporary configuration folder) for three frames and writes the last one as a
// PNG. Test-only; run under a display (xvfb-run).
//
//   corvane-snapshots --scene connect|sheet|sheet-prompt|gallery --theme light|dark
//                     --size 980x680 --out shot.png
#include <GL/gl.h>
#include <imgui.h>
#include <stb_image_write.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/gui/frame.hpp"
#include "corvane/gui/gl_window.hpp"
#include "corvane/gui/theme.hpp"
#include "tests/support/app_harness.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;

namespace {

struct Options {
  std::string scene = "connect";
  std::string theme = "light";
  int width = 980;
  int height = 680;
  std::string out;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--scene") {
      o.scene = value;
    } else if (key == "--theme") {
      o.theme = value;
    } else if (key == "--size") {
      if (std::sscanf(value.c_str(), "%dx%d", &o.width, &o.height) != 2) return false;
    } else if (key == "--out") {
      o.out = value;
    } else {
      return false;
    }
  }
  return !o.out.empty() && (o.theme == "light" || o.theme == "dark") && o.width > 0 && o.height > 0;
}

// Every themed widget, enabled and disabled, on the central panel's background.
void gallery() {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar();
  gui::two_tone_heading("Connect your iPhone", std::string_view("or iPad."), 36);
  gui::accent_caption("Connected with a cable");
  gui::secondary_text("Plug it in with a cable and tap Trust on it.");
  gui::primary_button("Install Halvex", true);
  ImGui::SameLine();
  gui::primary_button("Disabled", false);
  gui::secondary_button("Cancel", true);
  ImGui::SameLine();
  gui::secondary_button("Disabled", false);
  gui::link_button("Look again", true);
  ImGui::SameLine();
  gui::link_button("Disabled", false);
  static std::string typed = "jo@example.com";
  static std::string empty;
  static std::string secret = "password";
  gui::text_field(typed, "name@example.com", false, 320);
  gui::text_field(empty, "name@example.com", false, 320);
  gui::text_field(secret, "Password", true, 320);
  static bool checked = true;
  ImGui::Checkbox("A check box", &checked);
  static int radio = 0;
  ImGui::RadioButton("A radio button", &radio, 0);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  gui::spinner(ImGui::GetWindowDrawList(), gui::current_palette().text_secondary, ImVec2(at.x + 12, at.y + 12), 9);
  ImGui::Dummy(ImVec2(24, 24));
  ImGui::End();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: corvane-snapshots --scene connect|sheet|sheet-prompt|gallery --theme light|dark "
                 "--size WxH --out file.png\n");
    return 2;
  }
  ::setenv("CORVANE_THEME", options.theme.c_str(), 1);
  try {
    corvane::testing::AppHarness h;  // a temporary configuration folder, recorded jobs
    gui::GlWindow window(gui::GlWindowOptions{options.width, options.height, false, true});
    window.install_theme();
    h.create();
    h.app->log("Signed in, team Jo Doe (TEAM000001)");
    h.app->log("Halvex 0.12.0 is on Jo's iPhone");
    if (options.scene == "sheet" || options.scene == "sheet-prompt") h.app->sheet.page = app::SheetPage::Activity;
    std::optional<platform::async::Oneshot<corvane::worker::TwoFactorAnswer>::Receiver> answer;
    if (options.scene == "sheet-prompt") {
      auto [reply, receiver] = platform::async::make_oneshot<corvane::worker::TwoFactorAnswer>();
      h.app->worker.prompts.send(
          corvane::worker::PromptRequest{corvane::worker::PromptRequest::TwoFactor{{}, std::move(reply)}});
      answer.emplace(std::move(receiver));
    }
    gui::Images images;
    gui::FrameState state;
    for (int i = 0; i < 3; ++i) {
      window.begin_frame();
      if (options.scene == "gallery") {
        gallery();
      } else {
        gui::update(*h.app, images, state);
      }
      window.end_frame(i < 2);
    }
    int w = 0, hgt = 0;
    SDL_GL_GetDrawableSize(window.window(), &w, &hgt);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * hgt * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, hgt, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // OpenGL's rows run bottom up; the PNG's top down. The alpha of the frame buffer is
    // not part of the picture.
    std::vector<unsigned char> flipped(pixels.size());
    for (int y = 0; y < hgt; ++y) {
      std::memcpy(&flipped[static_cast<std::size_t>(y) * w * 4], &pixels[static_cast<std::size_t>(hgt - 1 - y) * w * 4],
                  static_cast<std::size_t>(w) * 4);
    }
    for (std::size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
    h.app.reset();
    if (stbi_write_png(options.out.c_str(), w, hgt, 4, flipped.data(), w * 4) == 0) {
      std::fprintf(stderr, "couldn't write %s\n", options.out.c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
