#include "corvane/gui/window.hpp"

#include <SDL.h>
#include <imgui.h>
#include <backends/imgui_impl_sdl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "corvane/app/app.hpp"
#include "corvane/app/repaint.hpp"
#include "corvane/app/user_picture.hpp"
#include "corvane/desktop/desktop.hpp"
#include "corvane/gui/frame.hpp"
#include "corvane/gui/gl_window.hpp"
#include "corvane/gui/images.hpp"
#include "corvane/gui/input_batch.hpp"
#include "corvane/gui/theme.hpp"

namespace corvane::gui {

namespace {

using Clock = std::chrono::steady_clock;

// The Worker's repaint handle: wakes the event loop from any thread with an event of our
// own type. One wake-up waits in the queue at most; after the loop stops it wakes nothing
// (SDL is about to go).
class SdlWaker : public worker::GuiContext {
 public:
  explicit SdlWaker(Uint32 type) : type_(type) {}

  void request_repaint() const override {
    std::lock_guard lock(mutex_);
    if (!enabled_ || pending_.exchange(true)) return;
    SDL_Event event{};
    event.type = type_;
    if (SDL_PushEvent(&event) != 1) pending_ = false;
  }
  Uint32 type() const { return type_; }
  // The loop took the wake-up: the next request pushes a new one.
  void woken() const { pending_ = false; }
  void disable() {
    std::lock_guard lock(mutex_);
    enabled_ = false;
  }

 private:
  Uint32 type_;
  mutable std::mutex mutex_;
  bool enabled_ = true;
  mutable std::atomic<bool> pending_{false};
};

// The App's textures, made on the window's context and released before it.
struct AppTextures {
  Texture tarnwick_mark = load_png_texture(embedded_image_png("tarnwick-mark"));
  std::optional<Texture> user_picture;
  ImVec2 user_picture_size;
  Texture halvex_light = load_png_texture(embedded_image_png("halvex-light"));
  Texture halvex_dark = load_png_texture(embedded_image_png("halvex-dark"));

  AppTextures() {
    // A missing or undecodable picture means no picture, not a placeholder.
    if (auto bytes = app::desktop_user_picture()) {
      if (auto image = decode_image(*bytes)) {
        user_picture.emplace(*image);
        user_picture_size = ImVec2(static_cast<float>(image->width), static_cast<float>(image->height));
      }
    }
  }
  Images images() const {
    Images out{tarnwick_mark.id(), halvex_light.id(), halvex_dark.id(), std::nullopt};
    if (user_picture) out.user_picture = Picture{user_picture->id(), user_picture_size};
    return out;
  }
};

// How often an idle window looks whether the desktop switched its colour scheme: the
// portal's signal arrives on a bus connection, which SDL's wait does not watch.
constexpr std::chrono::milliseconds kSchemeLookInterval{500};

// Waits for an event at most `wait` (none: without end), in slices of
// kSchemeLookInterval between which `scheme_switched` is asked; 0 when that said yes or
// the time ran out. Without a watch (`scheme_switched` empty) the wait is one piece.
int wait_event(SDL_Event& event, std::optional<std::chrono::milliseconds> wait,
               const std::function<bool()>& scheme_switched) {
  if (!scheme_switched) {
    if (!wait) return SDL_WaitEvent(&event);
    const auto longest = std::chrono::milliseconds(std::numeric_limits<int>::max());
    return SDL_WaitEventTimeout(&event, static_cast<int>(std::min(*wait, longest).count()));
  }
  const Clock::time_point until = wait ? Clock::now() + *wait : Clock::time_point::max();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const auto slice = std::clamp(left, std::chrono::milliseconds(0), kSchemeLookInterval);
    if (SDL_WaitEventTimeout(&event, static_cast<int>(slice.count())) != 0) return 1;
    if (scheme_switched()) return 0;
    if (Clock::now() >= until) return 0;
  }
}

// Waits for events no longer than the scheduler allows and hands them to the toolkit, up
// to a key release that belongs to the next frame (kept in `held`, see InputBatch);
// false once the window should close.
bool handle_events(app::RepaintScheduler& scheduler, const SdlWaker& waker, std::optional<SDL_Event>& held,
                   const std::function<bool()>& scheme_switched) {
  const auto now = Clock::now();
  const auto wait = scheduler.wait_from(now);
  SDL_Event event;
  int got = 0;
  if (held) {
    event = *held;
    held.reset();
    got = 1;
  } else if (wait && wait->count() == 0) {
    got = SDL_PollEvent(&event);
  } else {
    got = wait_event(event, wait, scheme_switched);
  }
  InputBatch batch;
  for (; got != 0; got = SDL_PollEvent(&event)) {
    if (event.type == SDL_QUIT) return false;  // the window's close button, or SIGTERM
    if (event.type == waker.type()) {
      waker.woken();
      scheduler.request_by(now);  // one frame handles what the job posted
      continue;
    }
    if (!batch.takes(event)) {
      held = event;
      scheduler.input_arrived();
      return true;
    }
    ImGui_ImplSDL2_ProcessEvent(&event);
    scheduler.input_arrived();
  }
  return true;
}

// Applies the scheme the desktop switched to, if it did; true when the look changed.
bool follow_desktop_scheme_change(desktop::ColorSchemeWatch& watch) {
  const auto scheme = watch.take_change();
  return scheme && follow_desktop_scheme(scheme);
}

}  // namespace

void run_window(platform::async::Runtime& runtime, std::shared_ptr<jobs::JobStarter> jobs) {
  GlWindow window(GlWindowOptions{});
  window.install_theme();
  auto waker = std::make_shared<SdlWaker>(SDL_RegisterEvents(1));
  // Jobs may outlive the window; once SDL goes they must not push events any more.
  struct DisableWaker {
    SdlWaker& waker;
    ~DisableWaker() { waker.disable(); }
  } disable_waker{*waker};

  AppTextures textures;
  app::AppServices services;
  services.runtime = &runtime;
  services.gui = waker;
  services.jobs = std::move(jobs);
  services.file_chooser = std::make_shared<desktop::SystemFileChooser>(window.portal_parent());
  auto app = app::App::create(std::move(services));
  // The theme follows a switch of the desktop's scheme between frames.
  const std::unique_ptr<desktop::ColorSchemeWatch> scheme_watch = desktop::ColorSchemeWatch::start();
  // Empty without a watch: the idle wait then needs no slices.
  std::function<bool()> scheme_switched;
  if (scheme_watch) scheme_switched = [&] { return follow_desktop_scheme_change(*scheme_watch); };
  FrameState frame;
  app::RepaintScheduler scheduler;
  scheduler.input_arrived();
  std::optional<SDL_Event> held;
  do {
    if (scheme_switched) (void)scheme_switched();  // a switch that came while the last frame was drawn
    window.refresh_fonts();
    window.begin_frame();
    update(*app, textures.images(), frame);
    window.end_frame();
    frame_drawn(scheduler, Clock::now());
  } while (handle_events(scheduler, *waker, held, scheme_switched));
  // The App (its channels first) and then its textures go while the context still exists.
  app.reset();
}

}  // namespace corvane::gui
