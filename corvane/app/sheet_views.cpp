/*
 * Works out the settings sheet's state from the App and carries out its actions. The mode and the
 * account pick a SigningVariant; note_signing_form compares the drawn form with
 * app.sheet.shown_form, kept between frames, and touches the focus request only when the two
 * differ. The sign-in checks, widths, file names and clipboard text depend on their arguments
 * alone. sign_out changes the App, while choose_file only hands a path back and leaves storing it
 * to the caller.
 */
#include "corvane/app/sheet_views.hpp"

#include <algorithm>
#include <variant>

#include "corvane/signing/certificate_mode.hpp"
#include "corvane/signing/keychain_password.hpp"
#include "platform/text/utf8.hpp"

namespace corvane::app {

const FileFilter kCertificateFilter{"Choose your .p12", "Certificate", {"p12", "pfx"}};
const FileFilter kProfileFilter{"Choose your .mobileprovision", "Provisioning profile", {"mobileprovision"}};
const FileFilter kHalvexFilter{"Choose your .ipa", "Halvex", {"ipa"}};

void note_signing_form(App& app, SigningVariant shown, bool on_selector) {
  // Without this return a new focus request would be made on every frame, pulling the keyboard
  // back while the user moves between fields.
  if (app.sheet.shown_form == shown) return;
  app.sheet.shown_form = shown;
  if (on_selector) {
    // Drops a request still pending from the form shown before, which could otherwise take the
    // keyboard off the selector. shown_form is already updated, so leaving the selector later
    // makes no request for this form.
    app.sheet.focus_request.reset();
    return;
  }
  app.sheet.focus_request = first_empty_field(shown == SigningVariant::CertificateForm,
                                              shown == SigningVariant::SignInForm,
                                              signing::sign_in_apple_id(app.config.apple_id),
                                              app.p12_password.text());
}

SigningVariant signing_variant(settings::SigningMode mode, const std::optional<worker::SignedInAccount>& account) {
  // The mode is tested first, so an account has no say in certificate mode; the account must then
  // be tested before it is dereferenced below.
  if (mode == settings::SigningMode::Certificate) return SigningVariant::CertificateForm;
  if (!account) return SigningVariant::SignInForm;
  return signing::is_personal_team(*account) ? SigningVariant::PersonalAccount : SigningVariant::Account;
}

bool sign_in_enabled(std::string_view apple_id, std::string_view password) {
  return !signing::sign_in_apple_id(apple_id).empty() && !password.empty();
}

bool enter_starts_sign_in(std::string_view password, bool signing_in) { return !signing_in && !password.empty(); }

// An available width of 300 gives 196; 200 would give 96 and is raised to 140, and 500 would give
// 396 and is held to 320.
float form_field_width(float available_width) { return std::clamp(available_width - 104, 140.0f, 320.0f); }
float advanced_field_width(float available_width) { return std::clamp(available_width - 126, 140.0f, 360.0f); }
float confirm_off_width(float screen_width) { return std::clamp(screen_width - 100, 240.0f, 400.0f); }

// Labels 40 and 56 wide give segments of 88 and a pill of 180; the second segment starts at 90 and
// ends at 178, leaving the same inset of 2 on the right. The pill has room for two segments
// however many labels are passed.
SegmentGeometry segment_geometry(std::span<const float> label_widths) {
  float widest = 0;
  for (float w : label_widths) widest = std::max(widest, w);
  SegmentGeometry out;
  out.segment_width = widest + 32;
  out.pill_width = 2 * out.segment_width + 2 * SegmentGeometry::kInset;
  return out;
}

std::optional<std::string> shown_file_name(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  const std::filesystem::path name = path->filename();
  // A path that ends in a slash has an empty last component.
  if (name.empty()) return std::nullopt;
  return platform::text::utf8_lossy(name.native());
}

std::string copy_text(const std::deque<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  std::string out;
  out.reserve(joined.size());
  for (char c : platform::text::utf8_lossy(joined)) {
    // NUL is valid UTF-8, so the repair above leaves it in. Its replacement takes three bytes, so
    // the result may outgrow the reserve.
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

bool sign_out(App& app) {
  // Must run before the reset, which destroys the Apple ID it needs.
  if (app.account) app.remove_remembered_password(app.account->apple_id);
  app.account.reset();
  // Remembering is off from now on, so the typed password goes as after any sign-in.
  app.password.clear();
  app.config.remember_password = false;
  return true;
}

std::optional<std::filesystem::path> choose_file(App& app, const FileFilter& filter) {
  ChooserResult result = app.file_chooser().choose(filter);
  if (auto* failed = std::get_if<Failed>(&result)) {
    app.log("couldn't open a file chooser: " + failed->text);
    return std::nullopt;
  }
  auto* chosen = std::get_if<Chosen>(&result);
  if (chosen == nullptr) return std::nullopt;
  if (!platform::text::is_valid_utf8(chosen->path.native())) {
    // The path is not valid UTF-8 here, so the log line takes its display form, not the raw bytes.
    app.log("couldn't use " + platform::text::display_path(chosen->path) +
            ": path contains invalid UTF-8 characters");
    return std::nullopt;
  }
  return std::move(chosen->path);
}

}  // namespace corvane::app
