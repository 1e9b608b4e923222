// Scenes of outside text: a device named in three scripts (CJK, Vietnamese, an emoji), an
// Apple ID typed in Japanese, a failure and log lines with a version number and an address
// that wrap, and a reference drawing of a name with "?" in place of what needed another
// font, to tell the two apart. Then texts no list names (a chosen IPA's file name, the
// service's words on a rejected code), devices named right to left, team labels and file
// names cut at the smallest window; and references drawn straight with the toolkit: the
// same texts (and U+FFFD in their place), and the right-to-left names in the visual order
// worked out by hand (and in their logical order, as a reversed, unjoined rendering shows).
#include <string>
#include <vector>

#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"
#include "tests/snapshots/scene.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
namespace worker = corvane::worker;
using corvane::snapshots::SceneContext;
using corvane::testing::test_account;
using corvane::testing::test_device;
using worker::WorkerMessage;

namespace {

const char* const kDeviceName = "\u674E\u96F7\u7684 iPad \u0110i\u1EC7n tho\u1EA1i \U0001F34E";
// The same name with "?" for every code point beyond ASCII: what a font without those
// glyphs would have drawn.
const char* const kAsQuestionMarks = "??? iPad ?i?n tho?i ?";
const char* const kWrappedFailure =
    "Couldn't install Halvex on Jo's iPhone: this build of its ROMs needs 0.11.6.4 or newer, and the list of builds "
    "is at http://127.0.0.1:9/latest for now";

void named_device(SceneContext& ctx) {
  ctx.h.deliver(WorkerMessage{WorkerMessage::Devices{std::vector{test_device("00008101-000A1B2C3D4E001E", kDeviceName)}}});
  ctx.h.deliver(WorkerMessage{WorkerMessage::InstalledApp{ctx.h.app->devices.front().udid,
                                                          corvane::device::AppInstallation{"org.tarnwick.halvex", "0.12.0"},
                                                          false}});
  ctx.h.app->account = test_account();
}

// Both texts in the body face, one above the other, each probed as a "sample".
void glyph_reference(gui::Images&, gui::FrameState&) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("glyph-reference", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  for (const char* text : {kDeviceName, kAsQuestionMarks}) {
    ImGui::PushFont(gui::font(app::FontWeight::Semibold, 22));
    gui::wrapped_text(text);
    ImGui::PopFont();
    gui::probe_last_item("sample", text, true);
  }
  ImGui::End();
}

// Texts only the screens know they draw.
const char* const kIpaFileName = "\u54C8\u5C14\u97E6\u514B\u65AF\u6D4B\u8BD5\u7248.ipa";
const char* const kRejectedCode = "\u9A8C\u8BC1\u7801\u4E0D\u6B63\u786E\u3002";

// Device names written right to left, each with its visual order: "Sara's iPhone" in
// Hebrew, in Hebrew with a Latin name, and "Sara's phone" in Arabic (presentation forms:
// heh initial, alef final, teh initial, feh final; seen initial, alef final, reh and teh
// marbuta isolated).
struct RightToLeftName {
  const char* scene;
  const char* logical;
  const char* visual;
};
const RightToLeftName kRightToLeftNames[] = {
    {"text-rtl-hebrew", "\u05D4\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF \u05E9\u05DC \u05E9\u05E8\u05D4",
     "\u05D4\u05E8\u05E9 \u05DC\u05E9 \u05DF\u05D5\u05E4\u05D9\u05D9\u05D0\u05D4"},
    {"text-rtl-mixed", "\u05D4\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF \u05E9\u05DC Sara",
     "Sara \u05DC\u05E9 \u05DF\u05D5\u05E4\u05D9\u05D9\u05D0\u05D4"},
    {"text-rtl-arabic", "\u0647\u0627\u062A\u0641 \u0633\u0627\u0631\u0629",
     "\uFE93\uFEAD\uFE8E\uFEB3 \uFED2\uFE97\uFE8E\uFEEB"},
};
// The tile's name size at 980 by 680: a column between 420 and 860 points wide.
constexpr float kReferenceNameSize = 32;

void device_named(SceneContext& ctx, const char* name) {
  ctx.h.deliver(WorkerMessage{WorkerMessage::Devices{std::vector{test_device("00008101-000A1B2C3D4E001E", name)}}});
  ctx.h.app->selected_device = ctx.h.app->devices.front().udid;
}

void begin_reference(const char* name, app::Color32 background) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, gui::to_vec4(background));
  ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor();
}

// `text` exactly as given (no reordering, no shaping) at `at` in `f` at `size`, on a
// `fill` of its line's height, probed as a sample under `label`.
void raw_sample(const std::string& label, ImFont* f, float size, ImVec2 at, app::Color32 fill, app::Color32 colour,
                const char* text) {
  gui::need_glyphs(text);
  const ImVec2 extent = f->CalcTextSizeA(size, FLT_MAX, 0, text);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(at.x - 8, at.y - 4), ImVec2(at.x + extent.x + 8, at.y + extent.y + 4), gui::to_u32(fill));
  dl->AddText(f, size, at, gui::to_u32(colour), text);
  gui::probe_rect("sample", label, at, ImVec2(at.x + extent.x, at.y + extent.y), true);
}

// Each name as the selected side panel row draws it (accent on the accent wash over the
// panel) and as the tile's title does (text on the background), in visual and in logical
// order.
void right_to_left_reference(gui::Images&, gui::FrameState&) {
  const auto& p = gui::current_palette();
  begin_reference("rtl-reference", p.background);
  ImFont* row = gui::font(app::type::kRowTitle);
  ImFont* title = gui::font(app::FontWeight::Bold, kReferenceNameSize);
  // The wash (premultiplied) laid over the panel.
  const auto blend = [&](std::uint8_t top, std::uint8_t under) {
    return static_cast<std::uint8_t>(top + under * (255 - p.accent_wash.a) / 255.0 + 0.5);
  };
  const app::Color32 wash{blend(p.accent_wash.r, p.surface.r), blend(p.accent_wash.g, p.surface.g),
                          blend(p.accent_wash.b, p.surface.b), 255};
  float y = 20;
  for (const auto& name : kRightToLeftNames) {
    raw_sample(std::string("row:") + name.logical, row, row->FontSize, ImVec2(20, y), wash, p.accent, name.visual);
    raw_sample(std::string("row-logical:") + name.logical, row, row->FontSize, ImVec2(20, y + 30), wash, p.accent,
               name.logical);
    raw_sample(std::string("title:") + name.logical, title, kReferenceNameSize, ImVec2(20, y + 60), p.background,
               p.text, name.visual);
    raw_sample(std::string("title-logical:") + name.logical, title, kReferenceNameSize, ImVec2(20, y + 110),
               p.background, p.text, name.logical);
    y += 170;
  }
  ImGui::End();
}

// The file name in the sheet's face and colour on a card, the service's words in the
// prompt's, each beside as many U+FFFD in the same face.
void outside_text_reference(gui::Images&, gui::FrameState&) {
  const auto& p = gui::current_palette();
  begin_reference("outside-reference", p.card);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 20));
  const std::string replacement = "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD";
  const struct {
    const char* text;
    std::string unknown;
    app::Color32 colour;
  } samples[] = {{kIpaFileName, replacement + ".ipa", p.text_secondary}, {kRejectedCode, replacement, p.danger}};
  for (const auto& sample : samples) {
    gui::unwrapped_label(app::type::kBody, sample.colour, sample.text);
    gui::probe_last_item("sample", sample.text, true);
    gui::unwrapped_label(app::type::kBody, sample.colour, sample.unknown);
    gui::probe_last_item("sample", std::string("unknown:") + sample.text, true);
  }
  ImGui::PopStyleVar();
  ImGui::End();
}

}  // namespace

CORVANE_SCENE("text-device-name") { named_device(ctx); }

CORVANE_SCENE("text-glyph-reference") {
  ctx.draw = glyph_reference;
  ctx.frames = 4;  // the first frame asks for the glyphs, the next has them
}

CORVANE_SCENE("text-apple-id") {
  ctx.h.app->config.apple_id = "\u4F8B\u3048@example.com";
  ctx.h.app->sheet.page = app::SheetPage::Settings;
}

CORVANE_SCENE("text-wrapped-tile") {
  named_device(ctx);
  ctx.h.app->last_failure = app::InstallFailure{ctx.h.app->devices.front().udid, kWrappedFailure};
}

CORVANE_SCENE("text-wrapped-activity") {
  ctx.h.app->log(kWrappedFailure);
  ctx.h.app->log("Corvane 0.4.12 is out: http://127.0.0.1:9/releases/corvane-0.4.12-linux-x86_64.tar.gz");
  ctx.h.app->sheet.page = app::SheetPage::Activity;
}

CORVANE_SCENE("text-rtl-hebrew") { device_named(ctx, kRightToLeftNames[0].logical); }
CORVANE_SCENE("text-rtl-mixed") { device_named(ctx, kRightToLeftNames[1].logical); }
CORVANE_SCENE("text-rtl-arabic") { device_named(ctx, kRightToLeftNames[2].logical); }
CORVANE_SCENE("text-rtl-reference") { ctx.draw = right_to_left_reference; }

CORVANE_SCENE("text-ipa-name") {
  ctx.h.app->config.ipa_source = corvane::settings::IpaSource::local(std::string("/home/jo/") + kIpaFileName);
  ctx.h.app->sheet.page = app::SheetPage::Settings;
}

CORVANE_SCENE("text-rejected-code") {
  auto [reply, answer] = platform::async::make_oneshot<worker::TwoFactorAnswer>();
  corvane::snapshots::keep(ctx, std::move(answer));
  worker::TwoFactorPrompt question;
  question.last_error = kRejectedCode;
  ctx.h.app->worker.prompts.send(
      worker::PromptRequest{worker::PromptRequest::TwoFactor{std::move(question), std::move(reply)}});
  ctx.h.app->queue_prompts();
}

CORVANE_SCENE("text-outside-reference") { ctx.draw = outside_text_reference; }

// A company team and a long Apple ID on the card and in the sheet's account row.
CORVANE_SCENE("text-cut-account") {
  auto account = test_account("Tarnwick Instruments Limited, Research and Development Division", "TEAM000001");
  account.apple_id = "jonathan.a.very.long.apple.id.for.testing@example.com";
  ctx.h.app->account = account;
  ctx.h.app->sheet.page = app::SheetPage::Settings;
}

// Long certificate and profile names in the certificate form and on the card.
CORVANE_SCENE("text-cut-files") {
  ctx.h.app->config.signing = corvane::settings::SigningMode::Certificate;
  ctx.h.app->config.p12_path = "/home/jo/Certificates/Tarnwick Instruments development certificate 2026-12.p12";
  ctx.h.app->config.profile_path =
      "/home/jo/Certificates/Tarnwick wildcard development profile for every app.mobileprovision";
  ctx.h.app->sheet.page = app::SheetPage::Settings;
}
