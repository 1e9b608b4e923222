// What the device tile and the account card show, as tables over the window's state:
// signature and UniqueID values, the buttons, sizes by width, percent texts, the release
// block and the card's lines and letter. Wall-clock now is 1,700,000,000 throughout.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "corvane/app/screen_views.hpp"
#include "tests/support/app_harness.hpp"

namespace app = corvane::app;
namespace device = corvane::device;
namespace settings = corvane::settings;
namespace worker = corvane::worker;
using app::InfoValue;
using app::Palette;
using corvane::testing::AppHarness;
using corvane::testing::test_account;
using corvane::testing::test_device;
using worker::WorkerMessage;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
// Above the stacking limit of 480 and inside the 420 to 860 range of the middle name size, so a
// test that passes no width stays clear of every layout limit.
constexpr float kWide = 700;

// The detail of a signature that still has time left: this one with auto_refresh on, the next with
// it off.
const char* const kAuto = "Corvane renews it by itself before then.";
const char* const kManual = "Renew it before then.";

// Compares the role itself, a pointer to a Palette member, not a colour value. Two roles that
// happen to share a colour still count as different, and a failure prints a readable name. A role
// not listed here becomes "other", which no test expects.
std::string colour_name(app::Color32 Palette::*role) {
  if (role == &Palette::text_tertiary) return "text_tertiary";
  if (role == &Palette::danger) return "danger";
  if (role == &Palette::warning) return "warning";
  if (role == &Palette::accent) return "accent";
  if (role == &Palette::success) return "success";
  return "other";
}

// Checks the three parts one by one, so a failure shows which of them is wrong.
void expect_value(const InfoValue& got, const std::string& value, const std::string& detail,
                  const std::string& colour) {
  EXPECT_EQ(got.value, value);
  EXPECT_EQ(got.detail, detail);
  EXPECT_EQ(colour_name(got.colour), colour);
}

// One attached iPhone "P1", selected, signed in with an Apple ID.
class ScreenViews : public ::testing::Test {
 protected:
  // P2 is attached but not selected, for the tests about another device's job or failure. Neither
  // an installed answer nor a release is set, so each test starts with both unknown.
  void SetUp() override {
    h.create();
    h.app->devices = {test_device("P1"), test_device("P2", "Other")};
    h.app->selected_device = "P1";
    h.app->account = test_account();
  }
  // Passing no version records the answer that Halvex is absent. That differs from having no entry
  // for P1, which means no answer has come yet.
  void installed(std::optional<std::string> version, bool unique_id_missing = false) {
    std::optional<device::AppInstallation> app;
    if (version) app = device::AppInstallation{"org.tarnwick.halvex", *version};
    h.app->installed["P1"] = app::InstalledState{app, unique_id_missing};
  }
  // Replaces the whole record of P1, so nothing of an earlier call remains; an empty argument
  // gives a record that lacks that time.
  void record(std::optional<std::uint64_t> last_signed, std::optional<std::uint64_t> expires_at) {
    h.app->config.devices["P1"] = settings::DeviceRecord{"iPhone", "org.tarnwick.halvex", last_signed, expires_at};
  }
  // The address, hash and size are fillers, as these tests check just the version and the notes.
  void release(std::string version, std::string notes = "") {
    h.app->release.kind = app::ReleaseState::Ready{settings::Release{std::move(version), "u", "s", 1, std::move(notes)}};
  }
  // Builds the view afresh from the current state on every call, so a test changes h.app and calls
  // this again.
  app::TileView tile(float width = kWide, std::uint64_t now = kNow) {
    auto view = app::tile_view(*h.app, now, width);
    EXPECT_TRUE(view.has_value());
    // An empty view instead of dereferencing nothing: the failed expectation above is already
    // noted, and the caller's own checks can go on.
    return view ? *view : app::TileView{};
  }

  AppHarness h;
};

}  // namespace

TEST_F(ScreenViews, SignatureByTimeLeft) {
  struct Case {
    std::int64_t left;  // expires_at − now
    const char* value;
    const char* colour;
  };
  // Days are rounded down and each limit is tried from both sides: 172,799 seconds is one second
  // short of two days and shows "1 day left" as a warning, while 172,800 shows "2 days left" in
  // the accent colour. Zero seconds left already counts as run out.
  const Case cases[] = {
      {-1, "Ran out", "danger"},
      {0, "Ran out", "danger"},
      {1, "Less than a day left", "warning"},
      {86'399, "Less than a day left", "warning"},
      {86'400, "1 day left", "warning"},
      {172'799, "1 day left", "warning"},
      {172'800, "2 days left", "accent"},
      {864'000, "10 days left", "accent"},
  };
  installed("0.12.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    // Added as signed numbers because left can be negative: −1 gives an expiry of 1,699,999,999,
    // one second before now.
    record(kNow - 100, static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + c.left));
    const std::string detail = c.left <= 0 ? "Renew the signature to open Halvex again." : kAuto;
    expect_value(tile().signature, c.value, detail, c.colour);
  }
}

TEST_F(ScreenViews, SignatureWithoutExpiryOrHalvex) {
  const std::string not_by_us = "Halvex wasn't installed by Corvane, so when its signature runs out isn't known.";
  installed("0.12.0");
  expect_value(tile().signature, "Unknown", not_by_us, "text_tertiary");  // no record at all
  // A record without either time says no more than having no record, so the text is the same.
  record(std::nullopt, std::nullopt);
  expect_value(tile().signature, "Unknown", not_by_us, "text_tertiary");
  // A signing time shows that Corvane signed it, so the text asks for one renewal instead of
  // saying it was installed by other means.
  record(kNow - 10, std::nullopt);
  expect_value(tile().signature, "Unknown", "Renew the signature once and Corvane knows how many days it has.",
               "text_tertiary");

  // Not installed, or not known yet, outranks any record.
  record(kNow - 10, kNow + 864'000);
  installed(std::nullopt);
  expect_value(tile().signature, "Not yet", "Halvex is signed when it's installed.", "text_tertiary");
  // Removes the answer itself, where the call above recorded that Halvex is absent. Both must read
  // the same.
  h.app->installed.clear();
  expect_value(tile().signature, "Not yet", "Halvex is signed when it's installed.", "text_tertiary");
}

TEST_F(ScreenViews, SignatureAtWallZeroAndRenewalNotes) {
  installed("0.12.0");
  // A clock at zero is an ordinary time: 259,200 seconds from it is exactly three days.
  record(1, 3 * 86'400);
  expect_value(tile(kWide, 0).signature, "3 days left", kAuto, "accent");
  // An expiry of zero is a real time, not a missing one; at clock zero nothing is left, so it has
  // run out.
  record(1, 0);
  expect_value(tile(kWide, 0).signature, "Ran out", "Renew the signature to open Halvex again.", "danger");

  // Turning automatic renewal off changes the advice alone; value and colour follow the time left
  // as before.
  h.app->config.auto_refresh = false;
  record(1, kNow + 100);
  expect_value(tile().signature, "Less than a day left", kManual, "warning");
  record(1, kNow + 864'000);
  expect_value(tile().signature, "10 days left", kManual, "accent");
  // The largest expiry still counts days without wrapping.
  record(1, std::numeric_limits<std::uint64_t>::max());
  // (2^64 − 1 − 1,700,000,000) / 86,400, rounded down. A signed difference would turn negative
  // here and show a signature that ran out.
  EXPECT_EQ(tile().signature.value, "213503982314925 days left");
}

TEST_F(ScreenViews, UniqueIdByVersionAndRecord) {
  // No installed answer has come for P1 yet.
  expect_value(tile().unique_id, "\u2026", "Checking.", "text_tertiary");
  // The last version before the limit. The version is judged before the missing flag, so this row
  // and the next, with opposite flags, both read "Too old"; a version that isn't a number, "?",
  // counts as old.
  installed("0.11.6.3", false);
  expect_value(tile().unique_id, "Too old", "Halvex 0.11.6.3 doesn't use a UniqueID. ROMs need 0.11.6.4 or newer.",
               "warning");
  installed("?", true);
  expect_value(tile().unique_id, "Too old", "Halvex ? doesn't use a UniqueID. ROMs need 0.11.6.4 or newer.",
               "warning");
  const std::string fresh = "Installing gives this device its own random UniqueID, kept on this computer.";
  const std::string kept = "This computer keeps it and puts it into every install.";
  installed("0.11.6.4", true);
  expect_value(tile().unique_id, "New", fresh, "accent");
  installed("0.11.6.4", false);
  expect_value(tile().unique_id, "Saved", kept, "success");
  // With Halvex absent there is no version to be too old, so again the flag decides.
  installed(std::nullopt, true);
  expect_value(tile().unique_id, "New", fresh, "accent");
  installed(std::nullopt, false);
  expect_value(tile().unique_id, "Saved", kept, "success");
}

TEST_F(ScreenViews, ButtonTextAndRenewByInstalledAndRelease) {
  struct Case {
    const char* name;
    std::optional<std::optional<std::string>> installed;  // outer none: no answer yet
    std::optional<std::string> release;                   // none: the check failed
    bool local;
    const char* button;
    bool renew;
    app::HalvexHeader header;
  };
  using app::HalvexHeader;
  // The update text needs both the Latest source and a release newer than what is installed:
  // 0.11.9 against 0.12.0 offers the update, while a local file, an equal or older release, or a
  // failed check falls back to "Reinstall". Renewing is shown in every row where Halvex is
  // installed, whatever the release.
  const Case cases[] = {
      {"no answer", std::nullopt, "0.12.0", false, "Install Halvex", false, HalvexHeader::Looking},
      {"absent", std::optional<std::string>(), "0.12.0", false, "Install Halvex", false, HalvexHeader::Absent},
      {"newer on Latest", "0.11.9", "0.12.0", false, "Update to 0.12.0", true, HalvexHeader::Installed},
      {"newer on Local", "0.11.9", "0.12.0", true, "Reinstall", true, HalvexHeader::Installed},
      {"same", "0.12.0", "0.12.0", false, "Reinstall", true, HalvexHeader::Installed},
      {"older release", "0.12.1", "0.12.0", false, "Reinstall", true, HalvexHeader::Installed},
      {"failed check", "0.11.9", std::nullopt, false, "Reinstall", true, HalvexHeader::Installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the previous row's answer has to go or a row without an
    // answer would inherit it.
    h.app->installed.clear();
    // Takes off the outer layer only; an empty inner value is passed on and recorded as absent.
    if (c.installed) installed(*c.installed);
    if (c.release) {
      release(*c.release);
    } else {
      h.app->release.kind = app::ReleaseState::Failed{"offline"};
    }
    h.app->config.ipa_source = c.local ? settings::IpaSource::local("/x/Halvex.ipa") : settings::IpaSource::latest();
    const app::TileView view = tile();
    EXPECT_EQ(view.button_text, c.button);
    EXPECT_EQ(view.renew_shown, c.renew);
    EXPECT_EQ(view.header, c.header);
    // The double dereference runs just for Installed rows, whose two layers both hold a value; the
    // other rows expect an empty title.
    EXPECT_EQ(view.halvex_title, c.header == HalvexHeader::Installed ? "Halvex " + **c.installed : "");
  }
}

TEST_F(ScreenViews, ButtonsEnabledByJobAndSigningSource) {
  installed("0.12.0");
  // The starting point: signed in, no job running, so nothing holds the buttons back.
  app::TileView view = tile();
  EXPECT_TRUE(view.buttons_enabled);
  EXPECT_FALSE(view.progress);
  EXPECT_FALSE(view.missing_source);

  // A job on the shown device turns its buttons off and shows its step.
  h.app->job = app::JobProgress{"P1", "Signing and installing", 0.5f};
  view = tile();
  EXPECT_FALSE(view.buttons_enabled);
  ASSERT_TRUE(view.progress);
  EXPECT_EQ(view.progress->step, "Signing and installing");

  // A job of another device: disabled, and no progress here.
  h.app->job = app::JobProgress{"P2", "Starting", 0};
  view = tile();
  EXPECT_FALSE(view.buttons_enabled);
  EXPECT_FALSE(view.progress);
  // With a job left running the buttons would be off on its account, and the rows below would
  // prove nothing about the signing source.
  h.app->job.reset();

  struct Case {
    settings::SigningMode mode;
    bool account, p12, profile;
    const char* reason;
  };
  // Each mode looks at its own source: the first row has both files but still asks for the Apple
  // ID, and the second is signed in but still asks for the .p12. With both files missing, the .p12
  // is asked for before the profile.
  const Case cases[] = {
      {settings::SigningMode::AppleId, false, true, true, "Sign in with your Apple ID first"},
      {settings::SigningMode::Certificate, true, false, false, "Pick your .p12 first"},
      {settings::SigningMode::Certificate, true, true, false, "Pick your provisioning profile first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    h.app->config.signing = c.mode;
    if (c.account) {
      h.app->account = test_account();
    } else {
      h.app->account.reset();
    }
    h.app->config.p12_path = c.p12 ? std::optional<std::filesystem::path>("/k/dev.p12") : std::nullopt;
    h.app->config.profile_path = c.profile ? std::optional<std::filesystem::path>("/k/dev.mobileprovision") : std::nullopt;
    view = tile();
    EXPECT_FALSE(view.buttons_enabled);
    EXPECT_EQ(view.missing_source, c.reason);
  }
}

TEST_F(ScreenViews, FailureShownOnItsDeviceOnly) {
  // P2 is attached but not selected, so its failure must not appear on P1's tile.
  h.app->last_failure = app::InstallFailure{"P2", "signing Halvex: no"};
  EXPECT_FALSE(tile().failure);
  h.app->last_failure = app::InstallFailure{"P1", "signing Halvex: no"};
  EXPECT_EQ(tile().failure, "signing Halvex: no");
}

TEST_F(ScreenViews, NoTileWithoutAListedSelection) {
  h.app->selected_device.reset();
  // Calls tile_view directly, because the fixture's tile() treats a missing view as a failure.
  EXPECT_FALSE(app::tile_view(*h.app, kNow, kWide));
  // An id that matches no attached device gives no tile, the same as having no selection.
  h.app->selected_device = "gone";
  EXPECT_FALSE(app::tile_view(*h.app, kNow, kWide));
}

TEST_F(ScreenViews, NameSizeAndStackingByWidth) {
  // Pairs of width and size, with each limit tried from both sides: 420 is the first width of the
  // middle size and 860 its last.
  const std::pair<float, float> sizes[] = {{419, 26}, {420, 32}, {860, 32}, {861, 40}};
  for (const auto& [width, size] : sizes) {
    SCOPED_TRACE(width);
    EXPECT_EQ(tile(width).name_face.size, size);
    EXPECT_EQ(tile(width).name_face.weight, app::FontWeight::Bold);
    // A face the atlas rasterises at that size, not one scaled from another.
    const auto faces = app::font_faces();
    EXPECT_NE(std::find(faces.begin(), faces.end(), tile(width).name_face), faces.end());
  }
  // Stacking has a limit of its own, 480, apart from those of the name size.
  EXPECT_TRUE(tile(479).stacked);
  EXPECT_FALSE(tile(480).stacked);
}

TEST_F(ScreenViews, PlatformByName) {
  // "iPad" is found anywhere in the name and in any case, but must be unbroken: "i Pad" counts as
  // iOS, and so does an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"IPAD mini", "iPadOS"}, {"Apple iPad Pro", "iPadOS"}, {"iPad", "iPadOS"}, {"iPhone", "iOS"}, {"", "iOS"},
      {"i Pad", "iOS"}};
  for (const auto& [name, platform] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app::platform_name(name), platform);
  }
  // The first device is P1, the selected one. Its name decides the platform shown and appears
  // unchanged as the title.
  h.app->devices[0].name = "Apple iPad Pro";
  EXPECT_EQ(tile().platform_line, "iPadOS 17.4");
  EXPECT_EQ(tile().name, "Apple iPad Pro");
}

TEST_F(ScreenViews, PercentTextOfTheShownFraction) {
  // A half goes to the even neighbour: 0.845 and 0.855 give 84.5 and 85.5 as float percentages,
  // hence 84 and 86. Values outside 0 to 1 are held to that range, and a NaN shows as zero.
  const std::pair<float, const char*> cases[] = {
      {0.62f, "62 %"}, {0.845f, "84 %"}, {0.855f, "86 %"}, {std::nanf(""), "0 %"},
      {1.7f, "100 %"}, {-0.2f, "0 %"},  {0.0f, "0 %"},     {1.0f, "100 %"}};
  for (const auto& [fraction, text] : cases) {
    SCOPED_TRACE(fraction);
    EXPECT_EQ(app::percent_text(app::JobProgress{"P1", "x", fraction}), text);
  }
}

TEST_F(ScreenViews, ReleaseNotice) {
  using Kind = app::ReleaseNotice::Kind;
  EXPECT_FALSE(tile().release);  // not known yet

  release("0.12.0", "  Faster installs.\n\n");
  auto notice = tile().release;
  // Asserted, not just expected, because the lines below dereference the notice.
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kind, Kind::Release);
  EXPECT_EQ(notice->title, "Halvex 0.12.0");
  EXPECT_EQ(notice->text, "Faster installs.");

  // Notes made up of blanks are empty once trimmed, so a stock sentence takes their place.
  release("0.12.0", " \n\t ");
  EXPECT_EQ(tile().release->text, "The newest Halvex.");

  h.app->release.kind = app::ReleaseState::Failed{"offline"};
  notice = tile().release;
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kind, Kind::Unreachable);
  EXPECT_EQ(notice->text, "Tarnwick can't be reached right now, so Corvane can't check for a newer Halvex.");
  // The release state is still Failed, but with a local file as the source the notice goes away.
  h.app->config.ipa_source = settings::IpaSource::local("/x/Halvex.ipa");
  EXPECT_FALSE(tile().release);
}

TEST(ReleaseNotes, CutAtACodePointWithinTheLimit) {
  // The limit counts bytes, and text of exactly 2,000 passes without an ellipsis.
  const std::string exact(2000, 'a');
  EXPECT_EQ(app::shown_release_notes(exact), exact);
  // "é" would end at byte 2001: the cut falls before it.
  EXPECT_EQ(app::shown_release_notes(std::string(1999, 'a') + "\xC3\xA9" + "tail"),
            std::string(1999, 'a') + "\u2026");
  // One byte too many: the first 2,000 stay and the ellipsis comes on top of them, outside the
  // limit.
  EXPECT_EQ(app::shown_release_notes(std::string(2000, 'a') + "b"), exact + "\u2026");
  // Ill-formed bytes show as U+FFFD; blanks around are trimmed first.
  EXPECT_EQ(app::shown_release_notes("  ok\xFF!  "), "ok\uFFFD!");
  // The blanks alone exceed the limit, so cutting before trimming would leave nothing of the "x".
  EXPECT_EQ(app::shown_release_notes(std::string(5000, ' ') + "x"), "x");
  // Ill-formed bytes before the limit widen the text past it: still cut within 2,000.
  EXPECT_EQ(app::shown_release_notes(std::string(1998, 'a') + "\xFF\xFF"), std::string(1998, 'a') + "\u2026");
  // U+FFFD takes three bytes, so 1,997 + 3 is exactly 2,000 and nothing is cut; in the case above,
  // 1,998 + 3 is one too many.
  EXPECT_EQ(app::shown_release_notes(std::string(1997, 'a') + "\xFF"), std::string(1997, 'a') + "\uFFFD");
  // A megabyte of notes shows its first 2,000 bytes.
  EXPECT_EQ(app::shown_release_notes(std::string(1 << 20, 'n')), std::string(2000, 'n') + "\u2026");
}

TEST_F(ScreenViews, AccountCardVariants) {
  struct Case {
    const char* name;
    settings::SigningMode mode;
    std::optional<std::string> p12;
    bool account;
    std::optional<std::string> team_name;
    app::AccountCardView view;
  };
  using settings::SigningMode;
  using app::TextCut;
  // Each mode ignores the other's data: an account doesn't help in certificate mode, nor a .p12 in
  // Apple ID mode. A path ending in a slash has no file name and reads like no certificate. The
  // letter comes from the title when there is something to sign with and is "?" otherwise; a team
  // without a name is labelled "team".
  const Case cases[] = {
      {"certificate file", SigningMode::Certificate, "/home/jo/keys/dev.p12", false, std::nullopt,
       {"Your certificate", "dev.p12", true, "Y", TextCut::End, TextCut::FileName}},
      {"no certificate", SigningMode::Certificate, std::nullopt, true, std::nullopt,
       {"Your certificate", "None", false, "?", TextCut::End, TextCut::FileName}},
      {"certificate path without a file name", SigningMode::Certificate, "/home/jo/keys/", false, std::nullopt,
       {"Your certificate", "None", false, "?", TextCut::End, TextCut::FileName}},
      {"not signed in", SigningMode::AppleId, "/k/dev.p12", false, std::nullopt,
       {"Not signed in", "Apple ID", false, "?", TextCut::End, TextCut::End}},
      {"signed in", SigningMode::AppleId, std::nullopt, true, "Jo Doe",
       {"jo@example.com", "Jo Doe (TEAM000001)", true, "J", TextCut::AppleId, TextCut::TeamLabel}},
      {"team without a name", SigningMode::AppleId, std::nullopt, true, std::nullopt,
       {"jo@example.com", "team (TEAM000001)", true, "J", TextCut::AppleId, TextCut::TeamLabel}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode, path and account are all set for each row, since the fixture starts signed in and
    // keeps what the previous row left.
    h.app->config.signing = c.mode;
    h.app->config.p12_path = c.p12 ? std::optional<std::filesystem::path>(*c.p12) : std::nullopt;
    if (c.account) {
      h.app->account = test_account(c.team_name);
    } else {
      h.app->account.reset();
    }
    EXPECT_EQ(app::account_card_view(*h.app), c.view);
  }
  // A file name that is not UTF-8 shows with U+FFFD.
  h.app->config.signing = SigningMode::Certificate;
  // Linux file names are plain bytes, so one can hold 0xFF, which never occurs in UTF-8.
  h.app->config.p12_path = std::filesystem::path("/k/d\xFF.p12");
  EXPECT_EQ(app::account_card_view(*h.app).subtitle, "d\uFFFD.p12");
}

TEST(AvatarLetter, FirstCharacterInUpperCase) {
  // Names and letters are written as UTF-8 bytes. One whole code point is taken, so the emoji
  // keeps its four bytes. A control character, a stray byte and a sequence that breaks off, such
  // as a lone C3, each give U+FFFD (EF BF BD), while an empty name gives "?". A character without
  // a single upper-case form stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"\xC3\xA9mile", "\xC3\x89"},  // é → É
      {"", "?"},
      {"zed", "Z"},
      {"Anna", "A"},
      {"1password", "1"},
      {"\xCF\x89mega", "\xCE\xA9"},  // ω → Ω
      {"\xC3\x9F", "\xC3\x9F"},      // ß has no single upper-case letter
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},  // 中 stays
      {"\x01x", "\xEF\xBF\xBD"},
      {"\xFFx", "\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // an emoji stays whole
  };
  for (const auto& [name, letter] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app::avatar_letter(name), letter);
  }
}
