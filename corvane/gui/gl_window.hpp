#pragma once
// The SDL window with its OpenGL context and the toolkit bound to both, shared by the
// program's window and the snapshot tool. Construct on the main thread; everything made
// on the context (textures) must be gone before this object.
#include <SDL.h>
#include <imgui.h>

#include <memory>
#include <optional>
#include <string>

#include "corvane/gui/images.hpp"

namespace corvane::gui {

struct GlWindowOptions {
  int width = 980;
  int height = 680;
  bool resizable = true;
  bool visible = true;
  std::optional<float> scale;  // pixels per point; none: the desktop's
};

class GlWindow {
 public:
  // Throws a report with SDL's error text when SDL, the window or the context fail.
  explicit GlWindow(const GlWindowOptions& options);
  GlWindow(const GlWindow&) = delete;
  GlWindow& operator=(const GlWindow&) = delete;
  ~GlWindow();

  SDL_Window* window() const { return window_; }
  // The window as the desktop portal names a dialog's parent: "x11:{XID in hex}" on X11;
  // "" elsewhere (a Wayland parent needs a handle exported through xdg-foreign, which SDL
  // does not give), so the dialog is then simply not tied to the window.
  std::string portal_parent() const;

  // Registers the theme's fonts and uploads the atlas; once, before the first frame.
  void install_theme();
  // Between frames: glyphs that texts of the last frame needed go into the atlas, and the
  // rebuilt atlas to the GPU.
  void refresh_fonts();
  // `pointer`, when given, stands for the mouse (the snapshot tool's hovered scenes).
  void begin_frame(std::optional<ImVec2> pointer = std::nullopt);
  // Renders the toolkit's frame over the clear colour; `swap` shows it.
  void end_frame(bool swap = true);

 private:
  // Everything but SDL itself, newest first.
  void release();
  // The desktop's pixels per point as X11 gives it (GDK_SCALE, Xft.dpi).
  float x11_scale() const;
  // Whether SDL scales the window itself (its drawable larger than its size).
  bool sdl_scales() const;
  // Pixels per point this frame: the drawable's own ratio where SDL scales the window
  // (Wayland), else the desktop's.
  float frame_scale() const;

  struct SdlScope {
    SdlScope();
    ~SdlScope();
  };
  SdlScope sdl_;
  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
  bool imgui_ = false;
  float desktop_scale_ = 1;
  std::optional<Texture> atlas_;
};

}  // namespace corvane::gui
