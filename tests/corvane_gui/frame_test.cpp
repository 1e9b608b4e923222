// The window's frame on a headless ImGui context: the App of the logic tests drawn by
// gui::update, with clicks and Escape fed in, and the overlays' windows inspected.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "corvane/app/layout.hpp"
#include "corvane/gui/frame.hpp"
#include "corvane/gui/widgets.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/headless_imgui.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
using corvane::testing::AppHarness;
namespace async = platform::async;
namespace worker = corvane::worker;

namespace {

class Frame : public corvane::testing::HeadlessImGui {
 protected:
  void SetUp() override {
    HeadlessImGui::SetUp();
    h.create();
    h.jobs->clear();
  }

  void draw(ImVec2 mouse = ImVec2(-100, -100), bool down = false, bool escape = false) {
    raw_frame(mouse, down, [&] { gui::update(*h.app, images, state); }, escape);
  }
  // A press and a release at `at`, with settling frames before.
  void click_at(ImVec2 at) {
    draw(at);
    draw(at, true);
    draw(at);
  }
  void press_escape() {
    draw();
    draw(ImVec2(-100, -100), false, true);
    draw();
  }
  ImRect window_rect(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    EXPECT_NE(w, nullptr) << name;
    return w ? w->Rect() : ImRect();
  }
  // Sends a two-factor question and shows it.
  async::Oneshot<worker::TwoFactorAnswer>::Receiver ask_two_factor() {
    auto [reply, answer] = async::make_oneshot<worker::TwoFactorAnswer>();
    h.app->worker.prompts.send(worker::PromptRequest{worker::PromptRequest::TwoFactor{{}, std::move(reply)}});
    return std::move(answer);
  }

  AppHarness h;
  gui::Images images;
  gui::FrameState state;
};

using corvane::worker::TwoFactorAnswer;

// The corner of the backdrop, outside any dialog.
const ImVec2 kOnBackdrop(5, 5);

}  // namespace

TEST_F(Frame, SheetIsSizedByTheFormulaAndCentred) {
  for (ImVec2 screen : {ImVec2(980, 680), ImVec2(600, 440), ImVec2(300, 200)}) {
    SCOPED_TRACE(screen.x);
    ImGui::GetIO().DisplaySize = screen;
    h.app->sheet.page = app::SheetPage::Settings;
    draw();
    draw();
    const ImRect rect = window_rect(gui::kSheetWindow);
    const auto expected = app::layout::sheet_size(screen.x, screen.y);
    EXPECT_FLOAT_EQ(rect.GetWidth(), expected.width);
    EXPECT_FLOAT_EQ(rect.GetHeight(), expected.height);
    EXPECT_FLOAT_EQ(rect.GetCenter().x, screen.x / 2);
    EXPECT_FLOAT_EQ(rect.GetCenter().y, screen.y / 2);
  }
}

TEST_F(Frame, BackdropClickAndEscapeCloseTheSheet) {
  h.app->sheet.page = app::SheetPage::Activity;
  draw();
  click_at(ImVec2(490, 340));  // inside the sheet: it stays
  EXPECT_TRUE(h.app->sheet.is_open());
  click_at(kOnBackdrop);
  EXPECT_FALSE(h.app->sheet.is_open());

  h.app->sheet.page = app::SheetPage::Settings;
  draw();
  press_escape();
  EXPECT_FALSE(h.app->sheet.is_open());
}

TEST_F(Frame, APromptOverTheSheetIgnoresBackdropAndEscape) {
  h.app->sheet.page = app::SheetPage::Settings;
  auto answer = ask_two_factor();
  draw();
  draw();
  // The prompt's window is above the sheet's.
  ImGuiContext& g = *ImGui::GetCurrentContext();
  int sheet_at = -1, prompt_at = -1;
  for (int i = 0; i < g.Windows.Size; ++i) {
    if (g.Windows[i]->Name == std::string_view(gui::kSheetWindow)) sheet_at = i;
    if (g.Windows[i]->Name == std::string_view(gui::kPromptWindow)) prompt_at = i;
  }
  EXPECT_GT(prompt_at, sheet_at);
  EXPECT_GE(sheet_at, 0);

  click_at(kOnBackdrop);
  press_escape();
  EXPECT_TRUE(h.app->sheet.is_open());
  EXPECT_TRUE(h.app->current_prompt);
  EXPECT_FALSE(answer.try_receive());
}

TEST_F(Frame, APromptAloneCannotBeDismissedButCancelAnswers) {
  auto answer = ask_two_factor();
  draw();
  draw();
  click_at(kOnBackdrop);
  press_escape();
  ASSERT_TRUE(h.app->current_prompt);

  click_item("Cancel", "button", [&] { gui::update(*h.app, images, state); });
  EXPECT_FALSE(h.app->current_prompt);
  const auto got = answer.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (TwoFactorAnswer{TwoFactorAnswer::Cancel{}}));
}

TEST_F(Frame, ConfirmOffBackdropCountsAsCancel) {
  h.app->confirm_off = app::ValidationSwitch::Tss;
  draw();
  draw();
  click_at(kOnBackdrop);
  EXPECT_FALSE(h.app->confirm_off);
  EXPECT_TRUE(h.app->config.tss_validation);
  EXPECT_TRUE(h.app->activity_log.empty());
}

TEST_F(Frame, ConnectPromptLooksAgain) {
  draw();
  draw();
  EXPECT_EQ(ImGui::FindWindowByName(gui::kSheetWindow), nullptr);
  // "Look again" is the last item of the central column: find it by its text's place.
  ImGuiWindow* central = ImGui::FindWindowByName("corvane-central");
  ASSERT_NE(central, nullptr);
  const auto before = h.jobs->device_listings.size();
  bool clicked = false;
  // Scan the column's left edge down the prompt for the link (its exact place depends on
  // the fonts' metrics).
  const float side = app::layout::side_panel_widths(980).default_width;
  for (float y = 300; y < 600 && !clicked; y += 4) {
    click_at(ImVec2(side + 36 + 10, y));
    clicked = h.jobs->device_listings.size() > before;
  }
  EXPECT_TRUE(clicked);
  EXPECT_EQ(h.app->last_device_refresh, h.clock->mono_now);
}

TEST_F(Frame, SplitterDragKeepsTheWidthInRange) {
  draw();
  const float side = app::layout::side_panel_widths(980).default_width;
  const ImVec2 on_edge(side, 300);
  draw(on_edge);
  draw(on_edge, true);
  draw(ImVec2(900, 300), true);
  draw(ImVec2(900, 300), false);
  ASSERT_TRUE(state.side_panel_width);
  EXPECT_FLOAT_EQ(*state.side_panel_width, 420);
  draw();
  EXPECT_FLOAT_EQ(window_rect("devices").GetWidth(), 420);
}

TEST_F(Frame, AsksForAFrameWithinFiveSeconds) {
  (void)gui::take_repaint_request();
  draw();
  const auto repaint = gui::take_repaint_request();
  ASSERT_TRUE(repaint);
  EXPECT_LE(*repaint, 5.0);
}

// The window's loop without SDL: frames are drawn while the scheduler wants one now. The
// clock never moves, so no periodic repaint can come between a job's question and its
// dialog; a job's wake-up reaches the scheduler as the window's waker hands it over.
class FrameLoop : public Frame {
 protected:
  // Draws frames until the scheduler would wait; each frame's prompt dialog as probed (none
  // while it is not shown).
  std::vector<std::optional<ImRect>> frames_until_idle() {
    std::vector<std::optional<ImRect>> shown;
    for (int i = 0; i < 10 && scheduler.wait_from(now) == std::chrono::milliseconds(0); ++i) {
      draw();
      gui::frame_drawn(scheduler, now);
      const gui::ProbedItem* dialog = probe.find(gui::kPromptWindow, "dialog");
      shown.push_back(dialog ? std::optional<ImRect>(ImRect(dialog->min, dialog->max)) : std::nullopt);
    }
    return shown;
  }
  // What the window's waker does with a job's repaint request.
  void wake_if_asked(int repaints_before) {
    if (h.gui->repaints > repaints_before) scheduler.request_by(now);
  }

  const std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  app::RepaintScheduler scheduler;
};

TEST_F(FrameLoop, AQuestionFromAJobIsShownAtItsFullSizeInTheFirstFrameThatShowsIt) {
  scheduler.input_arrived();
  frames_until_idle();
  ASSERT_GT(scheduler.wait_from(now), std::chrono::milliseconds(0));

  const auto settled_rect = [&] {
    for (int i = 0; i < 3; ++i) draw();
    const gui::ProbedItem* dialog = probe.find(gui::kPromptWindow, "dialog");
    return dialog ? ImRect(dialog->min, dialog->max) : ImRect();
  };
  const auto check_shown = [&](const char* which) {
    SCOPED_TRACE(which);
    const std::vector<std::optional<ImRect>> shown = frames_until_idle();
    const auto first = std::find_if(shown.begin(), shown.end(), [](const auto& r) { return r.has_value(); });
    ASSERT_NE(first, shown.end()) << "the dialog was not shown before the window went idle";
    // The loop waits again afterwards, for no longer than the periodic frame.
    EXPECT_GT(scheduler.wait_from(now), std::chrono::milliseconds(0));
    EXPECT_LE(scheduler.wait_from(now), std::chrono::milliseconds(5000));
    const ImRect full = settled_rect();
    EXPECT_GT(full.GetWidth(), 200);
    EXPECT_FLOAT_EQ((*first)->GetWidth(), full.GetWidth());
    EXPECT_FLOAT_EQ((*first)->GetHeight(), full.GetHeight());
    EXPECT_FLOAT_EQ((*first)->Min.x, full.Min.x);
    EXPECT_FLOAT_EQ((*first)->Min.y, full.Min.y);
  };

  int before = h.gui->repaints;
  auto answer = ask_two_factor();
  wake_if_asked(before);
  check_shown("two-factor code, a new window");

  // Answered, then a question of another size in the same (recycled) window.
  click_item("Cancel", "button", [&] { gui::update(*h.app, images, state); });
  ASSERT_FALSE(h.app->current_prompt);
  scheduler.input_arrived();
  frames_until_idle();
  before = h.gui->repaints;
  auto [reply, team] = async::make_oneshot<std::optional<std::string>>();
  h.app->worker.prompts.send(worker::PromptRequest{
      worker::PromptRequest::ChooseTeam{{{"T1", "One"}, {"T2", "Two"}, {"T3", "Three"}}, std::move(reply)}});
  wake_if_asked(before);
  check_shown("team choice, the window recycled");
}

// In an idle window (no spinner, no device) the focus a failed sign-in hands to the
// password must show in the frames the message wakes, not at the next periodic repaint.
TEST_F(FrameLoop, AFailedSignInShowsThePasswordFocusedBeforeTheWindowIdles) {
  h.app->config.apple_id = "jo@example.com";
  h.app->sheet.page = app::SheetPage::Settings;
  scheduler.input_arrived();
  frames_until_idle();
  ASSERT_GT(scheduler.wait_from(now), std::chrono::milliseconds(0));
  // The keyboard in the Apple ID, as after the user typed it and clicked "Sign in".
  click_item("name@example.com", "field", [&] { gui::update(*h.app, images, state); });
  scheduler.input_arrived();
  frames_until_idle();
  ASSERT_TRUE(probe.find("name@example.com", "field")->has_state("active"));
  ASSERT_GT(scheduler.wait_from(now), std::chrono::milliseconds(0));

  const int before = h.gui->repaints;
  h.post(worker::WorkerMessage{worker::WorkerMessage::SignedIn{worker::Failure{"Apple ID login failed"}}});
  wake_if_asked(before);
  std::vector<bool> password_shown;
  for (int i = 0; i < 10 && scheduler.wait_from(now) == std::chrono::milliseconds(0); ++i) {
    draw();
    gui::frame_drawn(scheduler, now);
    const gui::ProbedItem* field = probe.find("Required", "field");
    password_shown.push_back(field != nullptr && field->has_state("active"));
  }
  ASSERT_FALSE(password_shown.empty());
  EXPECT_TRUE(password_shown.back()) << password_shown.size() << " frames before the window went idle";
  EXPECT_FALSE(probe.find("name@example.com", "field")->has_state("active"));
  // Then the window waits again, for the caret's blink.
  EXPECT_GT(scheduler.wait_from(now), std::chrono::milliseconds(0));
}
