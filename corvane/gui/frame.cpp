#include "corvane/gui/frame.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "corvane/app/layout.hpp"
#include "corvane/desktop/desktop.hpp"
#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/main_screen.hpp"
#include "corvane/gui/prompt_modal.hpp"
#include "corvane/gui/settings_sheet.hpp"
#include "corvane/gui/shadow.hpp"
#include "corvane/gui/side_panel.hpp"
#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"

namespace corvane::gui {

namespace {

namespace layout = app::layout;

// A fixed panel under every dialog: never moved, never raised above the overlays.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr ImGuiWindowFlags kDialogFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize;
constexpr float kDialogRounding = 20;
constexpr float kSplitterHalfWidth = 3;

// Style pushes undone in reverse at the end of a scope.
class StyleScope {
 public:
  StyleScope() = default;
  StyleScope(const StyleScope&) = delete;
  StyleScope& operator=(const StyleScope&) = delete;
  ~StyleScope() {
    ImGui::PopStyleVar(vars_);
    ImGui::PopStyleColor(colours_);
  }
  StyleScope& var(ImGuiStyleVar which, float value) {
    ImGui::PushStyleVar(which, value);
    ++vars_;
    return *this;
  }
  StyleScope& var(ImGuiStyleVar which, ImVec2 value) {
    ImGui::PushStyleVar(which, value);
    ++vars_;
    return *this;
  }
  StyleScope& colour(ImGuiCol which, app::Color32 value) {
    ImGui::PushStyleColor(which, to_vec4(value));
    ++colours_;
    return *this;
  }

 private:
  int vars_ = 0;
  int colours_ = 0;
};

float side_panel_width(const FrameState& state, float screen_width) {
  if (state.side_panel_width) return layout::clamp_side_panel_width(*state.side_panel_width, screen_width);
  return layout::side_panel_widths(screen_width).default_width;
}

void side_panel(app::App& app, const Images& images, float width, float height) {
  const auto& p = current_palette();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  StyleScope style;
  style.var(ImGuiStyleVar_WindowPadding, ImVec2(14, 14))
      .var(ImGuiStyleVar_WindowBorderSize, 0.0f)
      .var(ImGuiStyleVar_WindowRounding, 0.0f)
      .colour(ImGuiCol_WindowBg, p.surface);
  if (ImGui::Begin("devices", nullptr, kPanelFlags)) {
    ImGui::Dummy(ImVec2(0, 4));  // 18 at the top, 14 elsewhere
    side_panel_contents(app, images);
  }
  ImGui::End();
}

// The splitter on the side panel's right edge: dragging it sets the user's width.
void splitter(FrameState& state, float width, float height, float screen_width) {
  ImGui::SetNextWindowPos(ImVec2(width - kSplitterHalfWidth, 0));
  ImGui::SetNextWindowSize(ImVec2(2 * kSplitterHalfWidth, height));
  StyleScope style;
  style.var(ImGuiStyleVar_WindowPadding, ImVec2(0, 0)).var(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  if (ImGui::Begin("corvane-splitter", nullptr, kPanelFlags | ImGuiWindowFlags_NoBackground)) {
    // Windows that never come forward on focus are made at the bottom: raise it over the
    // panels it lies across (the overlays are raised after it).
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImGui::InvisibleButton("corvane-splitter-handle", ImVec2(2 * kSplitterHalfWidth, height));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
      state.side_panel_width = layout::clamp_side_panel_width(width + ImGui::GetIO().MouseDelta.x, screen_width);
    }
  }
  ImGui::End();
  ImGui::PopStyleColor();
}

void central_panel(app::App& app, const Images& images, float x, float width, float height, float screen_width) {
  const auto& p = current_palette();
  const layout::Margins margins = layout::central_margins(screen_width);
  ImGui::SetNextWindowPos(ImVec2(x, 0));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  StyleScope style;
  style.var(ImGuiStyleVar_WindowPadding, ImVec2(0, 0))
      .var(ImGuiStyleVar_WindowBorderSize, 0.0f)
      .var(ImGuiStyleVar_WindowRounding, 0.0f)
      .colour(ImGuiCol_WindowBg, p.background);
  if (ImGui::Begin("corvane-central", nullptr, kPanelFlags)) {
    ImGui::SetCursorPos(ImVec2(margins.left, margins.top));
    const ImVec2 area(std::max(width - margins.left - margins.right, 1.0f),
                      std::max(height - margins.top - margins.bottom, 1.0f));
    if (ImGui::BeginChild("corvane-central-scroll", area, false, ImGuiWindowFlags_NoSavedSettings)) {
      const float available = ImGui::GetContentRegionAvail().x;
      const layout::Column column = layout::central_column(available);
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + column.offset);
      ImGui::BeginGroup();
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column.width);
      central_contents(app, images, column.width, ImGui::GetContentRegionAvail().y);
      ImGui::PopTextWrapPos();
      ImGui::EndGroup();
    }
    ImGui::EndChild();
  }
  ImGui::End();
}

// A full-screen backdrop under one overlay, raised above everything drawn so far. Returns
// it, and whether it was clicked while it belongs to the topmost overlay.
struct Backdrop {
  ImGuiWindow* window = nullptr;
  bool clicked = false;
};

Backdrop backdrop(const char* name, bool topmost) {
  Backdrop out;
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  StyleScope style;
  style.var(ImGuiStyleVar_WindowBorderSize, 0.0f).var(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 100.0f / 255.0f));
  ImGui::Begin(name, nullptr, kPanelFlags | ImGuiWindowFlags_NoNav);
  out.window = ImGui::GetCurrentWindow();
  ImGui::BringWindowToDisplayFront(out.window);
  out.clicked = topmost && ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  ImGui::End();
  ImGui::PopStyleColor();
  return out;
}

bool escape_pressed(bool topmost) { return topmost && escape_key_pressed(); }

// Opens a dialog window framed like the toolkit's pop-ups, raised above its backdrop.
// Always pair with end_dialog.
void begin_dialog(const char* name, ImVec2 padding, std::optional<ImVec2> size) {
  // A dialog that was not on screen last frame takes its size in this one, so the next
  // frame is wanted at once: an idle window would otherwise show it only at its periodic
  // repaint. One that sizes itself stays hidden until measured, a recycled window too
  // (it would show the last dialog's size for a frame).
  if (ImGuiWindow* previous = ImGui::FindWindowByName(name); previous == nullptr || !previous->WasActive) {
    request_repaint_within(0);
    // Two: Begin counts one off before it decides whether the window is hidden.
    if (previous != nullptr && !size) previous->HiddenFramesCannotSkipItems = 2;
  }
  const auto& p = current_palette();
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (size) ImGui::SetNextWindowSize(*size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, kDialogRounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(p.card));
  ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(p.hairline));
  ImGuiWindowFlags flags = kDialogFlags;
  if (!size) flags |= ImGuiWindowFlags_AlwaysAutoResize;
  ImGui::Begin(name, nullptr, flags);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::BringWindowToDisplayFront(window);
  if (ImGui::IsWindowAppearing()) ImGui::SetWindowFocus();
  // Before the body's items, as the user sees it: not while it is being measured.
  if (!window->Hidden) probe_rect("dialog", window->Name, window->Rect().Min, window->Rect().Max, true);
}

// Closes the dialog and lays its shadow on the backdrop, under the dialog.
void end_dialog(const Backdrop& under) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect rect = window->Rect();
  const bool hidden = window->Hidden;
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  if (hidden) return;  // still being measured: neither it nor its shadow is shown
  draw_shadow(under.window->DrawList, rect.Min, rect.Max, kDialogRounding, current_colors().window_shadow);
}

void sheet_overlay(app::App& app, const Images& images, bool topmost) {
  const ImGuiIO& io = ImGui::GetIO();
  const Backdrop under = backdrop("corvane-sheet-backdrop", topmost);
  const layout::Size size = layout::sheet_size(io.DisplaySize.x, io.DisplaySize.y);
  app::SheetPage page = app.sheet.page.value_or(app::SheetPage::Settings);
  bool close_request = false;
  begin_dialog(kSheetWindow, ImVec2(0, 0), ImVec2(size.width, size.height));
  settings_sheet(app, images, size.width, page, close_request, size.height);
  end_dialog(under);
  app.sheet.page = page;
  app.finish_sheet(close_request, under.clicked || escape_pressed(topmost));
}

void confirm_off_overlay(app::App& app, bool topmost) {
  const Backdrop under = backdrop("corvane-confirm-off-backdrop", topmost);
  std::optional<app::ConfirmDecision> decision;
  begin_dialog(kConfirmOffWindow, ImVec2(26, 26), std::nullopt);
  confirm_off_body(*app.confirm_off, decision);
  end_dialog(under);
  app.finish_confirm_off(decision, under.clicked || escape_pressed(topmost));
}

// Enter answers a dialog only where the answer is safe to give by habit (a code, a team);
// where it would lower a check or revoke something it presses the focused control alone.
EnterRule enter_rule(const app::App& app, app::Overlay overlay) {
  switch (overlay) {
    case app::Overlay::Sheet:
      return EnterRule::Buttons;
    case app::Overlay::ConfirmOff:
      return EnterRule::FocusedOnly;
    case app::Overlay::Prompt:
      break;
  }
  const bool revokes = app.current_prompt &&
                       std::holds_alternative<worker::PromptRequest::RevokeCertificates>(app.current_prompt->request.kind);
  return revokes ? EnterRule::FocusedOnly : EnterRule::Primary;
}

void prompt_overlay(app::App& app) {
  // Only an answer ends a prompt: its backdrop does nothing; Escape is "Cancel" where the
  // body says so.
  const Backdrop under = backdrop("corvane-prompt-backdrop", false);
  std::optional<app::PromptAnswer> answer;
  begin_dialog(kPromptWindow, ImVec2(26, 26), std::nullopt);
  answer = prompt_modal(*app.current_prompt, layout::prompt_body_width(ImGui::GetIO().DisplaySize.x));
  end_dialog(under);
  // The next prompt may draw the same controls: the keyboard starts afresh in it rather
  // than on the button that answered this one, and goes back under it when none follows.
  if (answer) focus_ring().close_top();
  app.finish_prompt(std::move(answer));
}

}  // namespace

void update(app::App& app, const Images& images, FrameState& state) {
  if (ItemProbe* probe = item_probe()) probe->clear();
  begin_keyboard_frame();
  app.drain_messages();
  app.queue_prompts();
  app.run_timers();

  const ImGuiIO& io = ImGui::GetIO();
  const float screen_width = io.DisplaySize.x;
  const float screen_height = io.DisplaySize.y;
  const float side_width = side_panel_width(state, screen_width);
  side_panel(app, images, side_width, screen_height);
  central_panel(app, images, side_width, std::max(screen_width - side_width, 1.0f), screen_height, screen_width);
  splitter(state, side_width, screen_height, screen_width);

  // Each overlay is drawn (and raised) in stacking order; only the topmost one reads its
  // backdrop and Escape.
  const std::vector<app::Overlay> overlays = app.open_overlays();
  set_keyboard_layers(overlays.size());
  for (std::size_t i = 0; i < overlays.size(); ++i) {
    const bool topmost = i + 1 == overlays.size();
    set_keyboard_scope(topmost, enter_rule(app, overlays[i]));
    switch (overlays[i]) {
      case app::Overlay::Sheet:
        sheet_overlay(app, images, topmost);
        break;
      case app::Overlay::ConfirmOff:
        confirm_off_overlay(app, topmost);
        break;
      case app::Overlay::Prompt:
        prompt_overlay(app);
        break;
    }
  }
  end_keyboard_frame();

  // Glyphs some text of this frame lacked (the widget kit noted them as it drew) go into
  // the atlas before the next frame, which then comes at once.
  if (glyphs_pending()) request_repaint_within(0);
  request_repaint_within(std::chrono::duration<double>(app::REPAINT_INTERVAL).count());
}

void frame_drawn(app::RepaintScheduler& scheduler, app::RepaintScheduler::Clock::time_point now) {
  scheduler.frame_drawn(now);
  if (auto within = take_repaint_request()) {
    scheduler.request_by(now + std::chrono::duration_cast<app::RepaintScheduler::Clock::duration>(
                                   std::chrono::duration<double>(*within)));
  }
  // The text cursor blinks while a field has the keyboard.
  if (ImGui::GetIO().WantTextInput) scheduler.request_by(now + app::RepaintScheduler::kFocusedFieldInterval);
}

void open_web_page(const std::string& address) {
  // Only an absolute http(s) address reaches xdg-open, as its one argument. Not through
  // SDL_OpenURL: its child inherits every descriptor of ours.
  if (auto checked = app::web_page_address(address)) (void)desktop::open_address(*checked);
}

}  // namespace corvane::gui
