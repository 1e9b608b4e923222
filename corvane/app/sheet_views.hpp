#pragma once
// The settings sheet's rules without the toolkit: which signing form shows, when a sign-in
// may start, the sheet's widths and the segmented control's geometry, the file rows'
// texts and filters, what "Copy" puts on the clipboard, signing out, and taking a file
// from the desktop's chooser. corvane/gui/settings_sheet draws from these.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/app/app.hpp"
#include "corvane/app/file_chooser.hpp"

namespace corvane::app {

// What the signing section shows under the mode selector.
enum class SigningVariant {
  CertificateForm,  // certificate mode, signed in or not
  SignInForm,       // Apple ID, not signed in
  Account,          // Apple ID, signed in with a paid team
  PersonalAccount,  // ... with a free (personal) team: the account row and the 7-day note
};
SigningVariant signing_variant(settings::SigningMode mode, const std::optional<worker::SignedInAccount>& account);

// The sheet drew its signing section showing `shown`: a form it did not show the frame
// before (the sheet just opened, the mode or the account changed) gives the keyboard to
// its first empty field, unless `on_selector`: the keyboard is moving through the mode
// selector and stays there.
void note_signing_form(App& app, SigningVariant shown, bool on_selector);

// "Sign in" is enabled once the Apple ID has more than white space and a password is typed.
bool sign_in_enabled(std::string_view apple_id, std::string_view password);
// Enter in the password field starts a sign-in when a password is typed and none runs;
// the Apple ID is not looked at (the job reports an empty one).
bool enter_starts_sign_in(std::string_view password, bool signing_in);

// The sign-in and certificate forms' fields: clamp(available − 104, 140, 320).
float form_field_width(float available_width);
// The Advanced section's fields: clamp(available − 126, 140, 360).
float advanced_field_width(float available_width);
// The confirm-off dialog: clamp(W − 100, 240, 400).
float confirm_off_width(float screen_width);

// A two-segment control: a pill 34 high holding two segments 30 high, 2 in from its top
// and left, each as wide as the widest label plus 32.
struct SegmentGeometry {
  static constexpr float kPillHeight = 34;
  static constexpr float kInset = 2;
  static constexpr float kSegmentHeight = 30;

  float segment_width = 0;
  float pill_width = 0;  // 2 × segment width + 4

  // Segment i's left edge, from the pill's.
  float segment_left(std::size_t i) const { return kInset + static_cast<float>(i) * segment_width; }
};
SegmentGeometry segment_geometry(std::span<const float> label_widths);

// The file choosers of the sheet: the certificate and profile rows and Halvex's IPA.
extern const FileFilter kCertificateFilter;
extern const FileFilter kProfileFilter;
extern const FileFilter kHalvexFilter;

// A file row's text: the path's last component as text (invalid bytes replaced), or none
// when no path is set or it has no file name (the row then shows its placeholder).
std::optional<std::string> shown_file_name(const std::optional<std::filesystem::path>& path);

// The activity log as "Copy" puts it on the clipboard: the lines oldest first, joined by
// one line feed each. The clipboard takes a C string, so the text is made valid UTF-8 and
// a NUL becomes U+FFFD instead of ending it early.
std::string copy_text(const std::deque<std::string>& lines);

// "Sign out": forgets the remembered password of the account's Apple ID in the keychain
// (a failure reaches only the process log), clears the account and the typed password,
// and turns remembering off. The caller saves the settings (true: they changed).
bool sign_out(App& app);

// Asks the desktop's chooser for one file. A cancel gives none silently. A chooser that
// could not be opened, and a path that is not UTF-8 (the settings file could never hold
// it), give none with an activity-log line.
std::optional<std::filesystem::path> choose_file(App& app, const FileFilter& filter);

}  // namespace corvane::app
