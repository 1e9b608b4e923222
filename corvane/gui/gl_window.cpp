#include "corvane/gui/gl_window.hpp"

#include <GL/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "ambrel/report.hpp"
#include "corvane/desktop/desktop.hpp"
#include "corvane/gui/display_scale.hpp"
#include "corvane/gui/theme.hpp"

// Last: X11's headers define macros (None, Bool, Status) the others must not see.
#include <SDL_syswm.h>

namespace corvane::gui {

namespace {

[[noreturn]] void fail_with_sdl_error() { ambrel::fail(SDL_GetError()); }

}  // namespace

GlWindow::SdlScope::SdlScope() {
  // The desktop's compositor keeps drawing the window; a bypass would only blank others.
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // A desktop window or none: without a display SDL would fall back to its offscreen
  // driver and run an invisible window for good. SDL_VIDEODRIVER still chooses.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) fail_with_sdl_error();
  // An idle window lets the screen saver run.
  SDL_EnableScreenSaver();
}

GlWindow::SdlScope::~SdlScope() { SDL_Quit(); }

std::string GlWindow::portal_parent() const {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window_, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return {};
  char text[32];
  std::snprintf(text, sizeof text, "x11:%lx", static_cast<unsigned long>(info.info.x11.window));
  return text;
}

GlWindow::GlWindow(const GlWindowOptions& options) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  // Made hidden: its size in pixels is known only once the desktop's scale is.
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
  window_ = SDL_CreateWindow("Corvane", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width, options.height,
                             flags);
  if (window_ == nullptr) fail_with_sdl_error();
  try {
    desktop_scale_ = options.scale.value_or(x11_scale());
    // Where SDL scales the window itself its sizes are points already.
    const float pixels_per_size = sdl_scales() ? 1 : desktop_scale_;
    const auto scaled = [&](int points) { return static_cast<int>(std::lround(points * pixels_per_size)); };
    SDL_SetWindowSize(window_, scaled(options.width), scaled(options.height));
    SDL_SetWindowPosition(window_, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    SDL_SetWindowMinimumSize(window_, scaled(600), scaled(440));
    if (options.visible) SDL_ShowWindow(window_);
    // Without a decodable icon the window simply has none.
    if (auto icon = decode_image(embedded_icon_png())) {
      SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(icon->pixels.data(), icon->width, icon->height, 32,
                                                                icon->width * 4, SDL_PIXELFORMAT_RGBA32);
      if (surface != nullptr) {
        SDL_SetWindowIcon(window_, surface);
        SDL_FreeSurface(surface);
      }
    }
    context_ = SDL_GL_CreateContext(window_);
    if (context_ == nullptr) fail_with_sdl_error();
    SDL_GL_MakeCurrent(window_, context_);
    SDL_GL_SetSwapInterval(1);

    ImGui::CreateContext();
    imgui_ = true;
    ImGuiIO& io = ImGui::GetIO();
    // Nothing of the window's layout is kept between runs.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui_ImplSDL2_InitForOpenGL(window_, context_);
    ImGui_ImplOpenGL3_Init("#version 330 core");
  } catch (...) {
    release();
    throw;
  }
}

GlWindow::~GlWindow() { release(); }

void GlWindow::release() {
  atlas_.reset();
  if (imgui_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    imgui_ = false;
  }
  if (context_ != nullptr) SDL_GL_DeleteContext(std::exchange(context_, nullptr));
  if (window_ != nullptr) SDL_DestroyWindow(std::exchange(window_, nullptr));
}

void GlWindow::install_theme() {
  set_font_scale(frame_scale());  // the first atlas is rasterised for the screen already
  gui::install_theme([] { return desktop::desktop_color_scheme(); });
  // The backend makes its shaders and an RGBA atlas; the atlas is replaced by the
  // one-channel form, a quarter of the memory.
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  atlas_.emplace(upload_font_atlas());
}

float GlWindow::x11_scale() const {
  std::optional<std::string_view> resources;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window_, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
    if (const char* text = XResourceManagerString(info.info.x11.display)) resources = text;
  }
  return desktop_scale(std::getenv("GDK_SCALE"), resources);
}

bool GlWindow::sdl_scales() const {
  int w = 0, h = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(window_, &w, &h);
  SDL_GL_GetDrawableSize(window_, &dw, &dh);
  return w > 0 && dw > w;
}

float GlWindow::frame_scale() const {
  int w = 0, h = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(window_, &w, &h);
  SDL_GL_GetDrawableSize(window_, &dw, &dh);
  if (w > 0 && dw > w) return static_cast<float>(dw) / static_cast<float>(w);
  return desktop_scale_;
}

void GlWindow::refresh_fonts() {
  // A window moved to a screen of another scale gets its text rasterised anew.
  set_font_scale(frame_scale());
  if (!refresh_font_atlas()) return;
  atlas_.reset();
  atlas_.emplace(upload_font_atlas());
}

void GlWindow::begin_frame(std::optional<ImVec2> pointer) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  // SDL gives the window's size and the mouse in pixels where it does not scale: the
  // screens lay out in points, and the renderer draws them at that many pixels each.
  if (!sdl_scales() && desktop_scale_ != 1) {
    const float s = desktop_scale_;
    io.DisplaySize = ImVec2(io.DisplaySize.x / s, io.DisplaySize.y / s);
    io.DisplayFramebufferScale = ImVec2(s, s);
    if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / s, io.MousePos.y / s);
  }
  if (pointer) io.MousePos = *pointer;
  ImGui::NewFrame();
}

void GlWindow::end_frame(bool swap) {
  ImGui::Render();
  int width = 0, height = 0;
  SDL_GL_GetDrawableSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(8.0f / 255, 8.0f / 255, 8.0f / 255, 180.0f / 255);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (swap) SDL_GL_SwapWindow(window_);
}

}  // namespace corvane::gui
