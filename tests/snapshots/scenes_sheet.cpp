// The settings sheet's scenes: the signing section in each of its states, the certificate
// form empty and with long names, the lower sections scrolled into view, the activity page
// empty and with lines, and the two confirm-off dialogs over the sheet.
#include <imgui_internal.h>

#include <string>

#include "corvane/gui/settings_sheet.hpp"
#include "tests/snapshots/scene.hpp"
#include "tests/support/secret_text.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
namespace settings = corvane::settings;
using corvane::snapshots::SceneContext;
using corvane::testing::test_account;

namespace {

void open_settings(SceneContext& ctx) { ctx.h.app->sheet.page = app::SheetPage::Settings; }

// Sets only the page and the signing mode. The .p12 and profile paths are left as they are, so a
// scene that wants the form filled in sets them itself.
void certificate_mode(SceneContext& ctx) {
  open_settings(ctx);
  ctx.h.app->config.signing = settings::SigningMode::Certificate;
}

// The whole frame, with the sheet's scroll area at its foot from the second frame on.
void scrolled_to_the_end(SceneContext& ctx) {
  // The lambda runs after the scene's setup has returned, so it keeps a pointer to the App, which
  // the harness must hold until the last frame.
  app::App* a = ctx.h.app.get();
  ctx.draw = [a](gui::Images& images, gui::FrameState& state) {
    // Setting `draw` replaces the default body, so the App's frame has to be drawn here, and
    // before the search below, which reads the windows it leaves.
    gui::update(*a, images, state);
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      // The scroll area is a child window, recognised by its parent's name. Top-level windows may
      // have no parent, hence the null test before the name is read.
      if (w->ParentWindow != nullptr && std::string_view(w->ParentWindow->Name) == gui::kSheetWindow) {
        // ImGui applies this target when the window next begins, so each call moves the following
        // frame. Repeating it keeps up with a ScrollMax that changes once the content has been
        // measured.
        ImGui::SetScrollY(w, w->ScrollMax.y);
      }
    }
  };
}

}  // namespace

CORVANE_SCENE("sheet-signed-out") { open_settings(ctx); }

CORVANE_SCENE("sheet-signing-in") {
  open_settings(ctx);
  ctx.h.app->config.apple_id = "jo@example.com";
  ctx.h.app->password = corvane::testing::secret("correct horse");
  // Set by hand, with no sign-in request sent from here.
  ctx.h.app->signing_in = true;
}

CORVANE_SCENE("sheet-signed-in-personal") {
  open_settings(ctx);
  ctx.user_picture = true;
  ctx.h.app->account = test_account("Jo Doe (Personal Team)", "PERSONAL01");
}

CORVANE_SCENE("sheet-signed-in") {
  open_settings(ctx);
  auto account = test_account("Tarnwick Instruments Limited, Research and Development Division", "TEAM000001");
  account.apple_id = "jonathan.a.very.long.apple.id.for.testing@example.com";
  account.team.type = "company";
  ctx.h.app->account = account;
}

CORVANE_SCENE("sheet-cert-empty") { certificate_mode(ctx); }

CORVANE_SCENE("sheet-cert-long") {
  certificate_mode(ctx);
  ctx.h.app->config.p12_path = "/home/jo/Certificates/Tarnwick Instruments development certificate 2026-12.p12";
  ctx.h.app->config.profile_path = "/home/jo/Certificates/Tarnwick wildcard development profile for every app.mobileprovision";
  // If the label or kind no longer matches a probed item, the pointer stays outside the window and
  // the scene still draws, only without the hover.
  ctx.point_at = [](const gui::ItemProbe& probe) -> std::optional<ImVec2> {
    const gui::ProbedItem* row = probe.find("Certificate", "file_row");
    if (row == nullptr) return std::nullopt;
    return row->centre();
  };
}

CORVANE_SCENE("sheet-lower") {
  open_settings(ctx);
  ctx.h.app->config.ipa_source =
      settings::IpaSource::local("/home/jo/Downloads/Halvex-0.12.0-with-a-rather-long-build-name-of-its-own.ipa");
  // Written straight to the config, so the dialog of "confirm-tss" is not requested.
  ctx.h.app->config.tss_validation = false;
  ctx.h.app->config.update_url = "https://releases.example.org/api/v1/halvex/latest";
  ctx.h.app->config.anisette_url = "https://ani.example.org";
  scrolled_to_the_end(ctx);
}

CORVANE_SCENE("activity-empty") {
  // The harness has already logged two lines, which would otherwise show on the page.
  ctx.h.app->activity_log.clear();
  ctx.h.app->sheet.page = app::SheetPage::Activity;
}

CORVANE_SCENE("activity-lines") {
  ctx.h.app->sheet.page = app::SheetPage::Activity;
  ctx.h.app->log("Renewing Halvex's signature on Jo's iPhone");
  ctx.h.app->log(
      "Jo's iPhone: signing Halvex: Failed to install app on device: the device refused the installation because "
      "its storage is full (ApplicationVerificationFailed)");
  ctx.h.app->log("Halvex 0.12.0 is on Jo's iPhone");
}

CORVANE_SCENE("confirm-truststore") {
  open_settings(ctx);
  // Requests the dialog only; the validation setting itself is not changed here.
  ctx.h.app->confirm_off = app::ValidationSwitch::TrustStore;
}

CORVANE_SCENE("confirm-tss") {
  open_settings(ctx);
  ctx.h.app->confirm_off = app::ValidationSwitch::Tss;
}
