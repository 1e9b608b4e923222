/*
 * Turns the App state into the texts, colours and flags that the device tile and the account card
 * show. tile_view gathers the facts about the selected device (the installed app, its settings
 * record, the credentials, a running job) and passes them to small helpers that word the parts of
 * the view. App is only read, and nothing but the case-mapping locale is kept between calls, so a
 * view can be rebuilt every frame. The helpers hold pointers into App, which must not change
 * during a call.
 */
#include "corvane/app/screen_views.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>

#include "corvane/update/version.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/cut.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/utf8.hpp"

namespace corvane::app {

namespace {

// The Unicode replacement character, shown by avatar_letter in place of a control character.
constexpr char32_t kReplacement = 0xFFFD;
// In seconds, like the wall clock and the expiry times it is used with.
constexpr std::uint64_t kDay = 86'400;
// The first Halvex that uses a UniqueID.
constexpr std::string_view kUniqueIdVersion = "0.11.6.4";

// The C0 controls, then DEL together with the C1 controls.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The C locale maps ASCII only; C.UTF-8 carries the whole Unicode case table.
char32_t unicode_upper(char32_t cp) {
  // Made once, on the first call, and kept for the life of the process. Where the system lacks
  // this locale, letters beyond ASCII stay as they are.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return cp;
  // Maps one code point to one, so a letter whose capital form takes two letters can't be expanded
  // here.
  const wint_t upper = towupper_l(static_cast<wint_t>(cp), utf8);
  // A mapping into the surrogates or beyond Unicode would not encode; keep the letter.
  if (upper > 0x10FFFF || (upper >= 0xD800 && upper <= 0xDFFF)) return cp;
  return static_cast<char32_t>(upper);
}

// What the tile knows of Halvex on its device this frame.
struct Installed {
  // False until App::installed has an entry for the device. Only with this true does a null `app`
  // mean that Halvex is absent.
  bool answered = false;
  // Points into App::installed, so it is good only as long as that entry is left alone.
  const device::AppInstallation* app = nullptr;
  bool unique_id_missing = false;
};

Installed installed_on(const App& app, const std::string& udid) {
  const auto it = app.installed.find(udid);
  if (it == app.installed.end()) return {};
  return {true, it->second.app ? &*it->second.app : nullptr, it->second.unique_id_missing};
}

std::string renewal_note(bool auto_refresh) {
  return auto_refresh ? "Corvane renews it by itself before then." : "Renew it before then.";
}

// The installed app is checked before the record, so an expiry remembered for a device that no
// longer has Halvex is not shown.
InfoValue signature_value(const Installed& installed, const settings::DeviceRecord* record, bool auto_refresh,
                          std::uint64_t now) {
  if (installed.app == nullptr) {
    return {"Not yet", "Halvex is signed when it's installed.", &Palette::text_tertiary};
  }
  if (record == nullptr || !record->expires_at) {
    // Without an expiry, last_signed tells the two cases apart: never signed by Corvane, or signed
    // with no end date on record.
    if (record == nullptr || !record->last_signed) {
      return {"Unknown", "Halvex wasn't installed by Corvane, so when its signature runs out isn't known.",
              &Palette::text_tertiary};
    }
    return {"Unknown", "Renew the signature once and Corvane knows how many days it has.", &Palette::text_tertiary};
  }
  const std::uint64_t expires_at = *record->expires_at;
  // Must come before the subtraction: the times are unsigned, and an expiry in the past would wrap
  // to a huge remainder.
  if (expires_at <= now) return {"Ran out", "Renew the signature to open Halvex again.", &Palette::danger};
  const std::uint64_t remaining = expires_at - now;
  if (remaining < kDay) return {"Less than a day left", renewal_note(auto_refresh), &Palette::warning};
  const std::uint64_t days = remaining / kDay;
  // Whole days, rounded down: 100,000 seconds give "1 day left" in the warning colour, 200,000
  // give "2 days left" in the accent colour.
  return {std::to_string(days) + " day" + (remaining >= 2 * kDay ? "s" : "") + " left", renewal_note(auto_refresh),
          days < 2 ? &Palette::warning : &Palette::accent};
}

InfoValue unique_id_value(const Installed& installed) {
  if (!installed.answered) return {"\u2026", "Checking.", &Palette::text_tertiary};
  // Tested before unique_id_missing, since a Halvex this old has no use for an id, saved or not.
  if (installed.app != nullptr && update::compare_versions(installed.app->version, kUniqueIdVersion) < 0) {
    return {"Too old",
            "Halvex " + installed.app->version + " doesn't use a UniqueID. ROMs need " + std::string(kUniqueIdVersion) +
                " or newer.",
            &Palette::warning};
  }
  if (installed.unique_id_missing) {
    return {"New", "Installing gives this device its own random UniqueID, kept on this computer.", &Palette::accent};
  }
  return {"Saved", "This computer keeps it and puts it into every install.", &Palette::success};
}

// The release's version when it is newer than the installed one and installs take the
// newest release.
std::optional<std::string> offered_update(const App& app, const Installed& installed) {
  if (installed.app == nullptr || app.config.ipa_source.is_local()) return std::nullopt;
  const auto* ready = std::get_if<ReleaseState::Ready>(&app.release.kind);
  if (ready == nullptr) return std::nullopt;
  // An equal or older release is no offer, so a device that is ahead of the release gets
  // "Reinstall".
  if (update::compare_versions(ready->release.version, installed.app->version) <= 0) return std::nullopt;
  return ready->release.version;
}

// A ready release is announced even when installs use a local file; a failed check is mentioned
// only when they don't. Any other release state gives no notice.
std::optional<ReleaseNotice> release_notice(const App& app) {
  if (const auto* ready = std::get_if<ReleaseState::Ready>(&app.release.kind)) {
    std::string notes = shown_release_notes(ready->release.notes);
    if (notes.empty()) notes = "The newest Halvex.";
    return ReleaseNotice{ReleaseNotice::Kind::Release, "Halvex " + ready->release.version, std::move(notes)};
  }
  if (std::holds_alternative<ReleaseState::Failed>(app.release.kind) && !app.config.ipa_source.is_local()) {
    return ReleaseNotice{ReleaseNotice::Kind::Unreachable, {},
                         "Tarnwick can't be reached right now, so Corvane can't check for a newer Halvex."};
  }
  return std::nullopt;
}

}  // namespace

std::string_view platform_name(std::string_view device_name) {
  // Goes by the device's name alone, in any letter case: "My iPad" gives iPadOS, and a name
  // without "ipad" gives iOS.
  return platform::text::to_ascii_lower(device_name).find("ipad") != std::string::npos ? "iPadOS" : "iOS";
}

std::string percent_text(const JobProgress& progress) {
  // In float, as the fraction is kept: 0.845 gives 84.5, which printf rounds to 84.
  const float percent = progress.shown_fraction() * 100.0f;
  char text[16];
  std::snprintf(text, sizeof text, "%.0f %%", static_cast<double>(percent));
  return text;
}

std::string shown_release_notes(std::string_view notes) {
  // Only the start is read: the notes come every frame and may be long.
  return platform::text::cut_with_ellipsis(platform::text::trim_unicode_space(notes), kMaxReleaseNotesBytes);
}

std::optional<TileView> tile_view(const App& app, std::uint64_t wall_now, float width) {
  const device::Device* device = app.selected();
  if (device == nullptr) return std::nullopt;
  const Installed installed = installed_on(app, device->udid);
  const auto record_it = app.config.devices.find(device->udid);
  const settings::DeviceRecord* record = record_it == app.config.devices.end() ? nullptr : &record_it->second;
  // Held in a local because `missing` points into it and is read until the view is complete.
  const auto credentials = app.signing_credentials();
  const auto* missing = std::get_if<worker::Failure>(&credentials);
  const bool job_here = app.job && app.job->device_id == device->udid;

  TileView view;
  view.name = device->name;
  // The bounds themselves, 420 and 860, still take the middle face.
  view.name_face = width < 420 ? type::kDeviceNameNarrow : width > 860 ? type::kDeviceNameWide : type::kDeviceName;
  view.platform_line = std::string(platform_name(device->name)) + " " + device->ios_version;
  if (installed.app != nullptr) {
    view.header = HalvexHeader::Installed;
    view.halvex_title = "Halvex " + installed.app->version;
  } else {
    // Until the device has answered, the header says Looking, though the button below already
    // reads "Install Halvex".
    view.header = installed.answered ? HalvexHeader::Absent : HalvexHeader::Looking;
  }
  if (installed.app == nullptr) {
    view.button_text = "Install Halvex";
  } else if (auto version = offered_update(app, installed)) {
    view.button_text = "Update to " + *version;
  } else {
    view.button_text = "Reinstall";
  }
  view.renew_shown = installed.app != nullptr;
  // A job on any device disables the buttons here, while its progress appears only on the tile of
  // the device it runs on.
  view.buttons_enabled = !app.job && missing == nullptr;
  if (job_here) view.progress = app.job;
  if (app.last_failure && app.last_failure->device_id == device->udid) view.failure = app.last_failure->text;
  if (missing != nullptr) view.missing_source = missing->text;
  view.signature = signature_value(installed, record, app.config.auto_refresh, wall_now);
  view.unique_id = unique_id_value(installed);
  view.stacked = width < 480;
  view.release = release_notice(app);
  return view;
}

AccountCardView account_card_view(const App& app) {
  AccountCardView view;
  // The signing mode decides first: in certificate mode a signed-in account is not shown.
  if (app.config.signing == settings::SigningMode::Certificate) {
    view.title = "Your certificate";
    const std::string name =
        app.config.p12_path ? platform::text::display_path(app.config.p12_path->filename()) : std::string();
    view.subtitle = name.empty() ? "None" : name;
    view.subtitle_cut = TextCut::FileName;
    // Without a file there is no certificate to stand for yet.
    view.known = !name.empty();
  } else if (app.account) {
    view.title = app.account->apple_id;
    view.subtitle = team_label(app.account->team);
    view.title_cut = TextCut::AppleId;
    view.subtitle_cut = TextCut::TeamLabel;
    view.known = true;
  } else {
    view.title = "Not signed in";
    view.subtitle = "Apple ID";
  }
  // Taken from the title, so a chosen certificate shows the "Y" of "Your certificate", not the
  // file's first letter.
  view.letter = view.known ? avatar_letter(view.title) : "?";
  return view;
}

std::string avatar_letter(std::string_view name) {
  // Needed before front() below, which must not be called on an empty string.
  if (name.empty()) return "?";
  // Only the first code point matters; four bytes always hold it (or its ill-formed start).
  const std::u32string first = platform::text::utf8_code_points(name.substr(0, 4));
  char32_t cp = first.front();
  // ASCII letters are raised by arithmetic and need no locale: 'm' becomes 'M'. Digits, signs and
  // capitals fall through unchanged.
  if (cp >= U'a' && cp <= U'z') {
    cp = cp - U'a' + U'A';
  } else if (is_control(cp)) {
    cp = kReplacement;
  } else if (cp >= 0x80 && cp != kReplacement) {
    // For example U+00E9, a small e with acute, becomes U+00C9.
    cp = unicode_upper(cp);
  }
  std::string out;
  platform::text::append_utf8(out, cp);
  return out;
}

}  // namespace corvane::app
