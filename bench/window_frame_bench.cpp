// The window's frame time: one whole frame of a scene (the App's per-frame logic, the
// layout, rendering) at 980x680, until the GPU is done (glFinish). Needs a display:
//   xvfb-run -a -s '-screen 0 1280x800x24' ./build/bench/window_frame_bench
#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include "corvane/gui/frame.hpp"
#include "corvane/gui/gl_window.hpp"
#include "tests/support/app_harness.hpp"

namespace {

// One window for every benchmark of the run, kept until the process ends: SDL is started
// once, as in the program (a second start after SDL_Quit found no video driver here).
corvane::gui::GlWindow& shared_window() {
  static corvane::gui::GlWindow* window = [] {
    auto* w = new corvane::gui::GlWindow(corvane::gui::GlWindowOptions{980, 680, false, true, std::nullopt});
    w->install_theme();
    return w;
  }();
  return *window;
}

void frames(benchmark::State& state, bool sheet_and_prompt) {
  corvane::testing::AppHarness h;
  corvane::gui::GlWindow& window = shared_window();
  h.create();
  std::optional<platform::async::Oneshot<corvane::worker::TwoFactorAnswer>::Receiver> answer;
  if (sheet_and_prompt) {
    h.app->sheet.page = corvane::app::SheetPage::Activity;
    for (int i = 0; i < 300; ++i) h.app->log("Halvex 0.12.0 is on Jo's iPhone");
    auto [reply, receiver] = platform::async::make_oneshot<corvane::worker::TwoFactorAnswer>();
    h.app->worker.prompts.send(
        corvane::worker::PromptRequest{corvane::worker::PromptRequest::TwoFactor{{}, std::move(reply)}});
    answer.emplace(std::move(receiver));
  }
  corvane::gui::Images images;
  corvane::gui::FrameState frame;
  for (auto _ : state) {
    window.begin_frame();
    corvane::gui::update(*h.app, images, frame);
    window.end_frame(false);
    glFinish();
  }
  h.app.reset();
}

// The baseline of the same run: an empty frame through the same window and renderer, so
// a loaded machine shows as a ratio rather than as a slower absolute time.
void BM_FrameBare(benchmark::State& state) {
  corvane::gui::GlWindow& window = shared_window();
  for (auto _ : state) {
    window.begin_frame();
    window.end_frame(false);
    glFinish();
  }
}

void BM_FrameConnect(benchmark::State& state) { frames(state, false); }
void BM_FrameSheetPrompt(benchmark::State& state) { frames(state, true); }

}  // namespace

BENCHMARK(BM_FrameBare)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_FrameConnect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_FrameSheetPrompt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
