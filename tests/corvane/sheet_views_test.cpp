// The settings sheet's rules without a window: widths, segments, the signing variant, the
// sign-in gates, the clipboard text, signing out and taking a chooser's answer.
#include "corvane/app/sheet_views.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "corvane/signing/keychain_password.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/secret_service.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/secret_text.hpp"

namespace app = corvane::app;
namespace settings = corvane::settings;
using corvane::testing::AppHarness;
using corvane::testing::test_account;

// The rows sit in pairs around each point where a width starts or stops growing. For the form
// field, 244 − 104 is exactly 140, 245 gives 141, 424 gives 320, and 425 would give 321 but stays
// at 320. The confirm width is still held at 240 for 339, where 339 − 100 is one short, and moves
// to 241 at 341.
TEST(SheetViews, FieldAndDialogWidthsClampAtBothEnds) {
  struct Case {
    float available;
    float form, advanced, confirm;
  };
  // (form: available − 104 in 140..320; advanced: − 126 in 140..360; confirm: − 100 in 240..400)
  const Case cases[] = {
      {244, 140, 140, 240}, {245, 141, 140, 240}, {266, 162, 140, 240}, {267, 163, 141, 240},
      {339, 235, 213, 240}, {341, 237, 215, 241}, {424, 320, 298, 324}, {425, 320, 299, 325},
      {486, 320, 360, 386}, {487, 320, 360, 387}, {500, 320, 360, 400}, {501, 320, 360, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    EXPECT_FLOAT_EQ(app::form_field_width(c.available), c.form);
    EXPECT_FLOAT_EQ(app::advanced_field_width(c.available), c.advanced);
    EXPECT_FLOAT_EQ(app::confirm_off_width(c.available), c.confirm);
  }
}

TEST(SheetViews, SegmentsAreTheWidestLabelPlus32) {
  // With no labels the widest one counts as 0, so only the 32 of padding is left. The empty list
  // has to be a valid input, as a maximum taken over it has no element to read.
  const auto none = app::segment_geometry({});
  EXPECT_FLOAT_EQ(none.segment_width, 32);

  const std::vector<float> labels{50, 70};
  const auto two = app::segment_geometry(labels);
  // The wider label decides for both segments: 70 + 32 = 102. The pill is then 2 × 102 plus a
  // margin of 2 on each side, 208, and the second segment starts at 2 + 102 = 104.
  EXPECT_FLOAT_EQ(two.segment_width, 102);
  EXPECT_FLOAT_EQ(two.pill_width, 208);
  EXPECT_FLOAT_EQ(two.segment_left(0), 2);
  EXPECT_FLOAT_EQ(two.segment_left(1), 104);
  // The heights follow the same margin as the widths: 30 for the segment plus 2 above and 2 below
  // make 34.
  EXPECT_FLOAT_EQ(app::SegmentGeometry::kPillHeight, 34);
  EXPECT_FLOAT_EQ(app::SegmentGeometry::kSegmentHeight, 30);
}

TEST(SheetViews, SignInGates) {
  struct Case {
    const char* apple_id;
    const char* password;
    bool enabled;
  };
  // Blanks are stripped from the Apple ID before it is tested, and the no-break space (C2 A0 in
  // UTF-8) counts as a blank just like the tab. The password is taken as typed, so a single space
  // is enough in the last row.
  const Case cases[] = {
      {"", "", false},  {"", "p", false}, {"  ", "", false}, {"  ", "p", false}, {"\xC2\xA0\t", "p", false},
      {"a", "", false}, {"a", "p", true}, {" a ", " ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.apple_id + "' / '" + c.password + "'");
    EXPECT_EQ(app::sign_in_enabled(c.apple_id, c.password), c.enabled);
  }
  // Enter looks only at the password and at a running sign-in.
  EXPECT_TRUE(app::enter_starts_sign_in("p", false));
  EXPECT_FALSE(app::enter_starts_sign_in("", false));
  // A second Enter during a running sign-in must not start another one.
  EXPECT_FALSE(app::enter_starts_sign_in("p", true));
}

TEST(SheetViews, SigningVariants) {
  using settings::SigningMode;
  using V = app::SigningVariant;
  // Two marks lead to PersonalAccount: this account has "(Personal Team)" in its text, the next
  // one lacks it and is recognised by the team type "free" alone.
  auto personal = test_account("Jo Doe (Personal Team)");
  auto free_type = test_account("Jo Doe");
  free_type.team.type = "free";
  auto paid = test_account("Acme Ltd");
  paid.team.type = "company";
  // In certificate mode the account plays no part: a signed-in one and none at all give the same
  // form.
  EXPECT_EQ(app::signing_variant(SigningMode::Certificate, paid), V::CertificateForm);
  EXPECT_EQ(app::signing_variant(SigningMode::Certificate, std::nullopt), V::CertificateForm);
  EXPECT_EQ(app::signing_variant(SigningMode::AppleId, std::nullopt), V::SignInForm);
  EXPECT_EQ(app::signing_variant(SigningMode::AppleId, personal), V::PersonalAccount);
  EXPECT_EQ(app::signing_variant(SigningMode::AppleId, free_type), V::PersonalAccount);
  EXPECT_EQ(app::signing_variant(SigningMode::AppleId, paid), V::Account);
}

TEST(SheetViews, FileNames) {
  using std::filesystem::path;
  EXPECT_EQ(app::shown_file_name(std::nullopt), std::nullopt);
  EXPECT_EQ(app::shown_file_name(path("/home/jo/dev.p12")), "dev.p12");
  EXPECT_EQ(app::shown_file_name(path("dev.p12")), "dev.p12");
  // A path ending in a slash has an empty file name in std::filesystem, and so has the root. Both
  // are shown as no file, not as an empty name.
  EXPECT_EQ(app::shown_file_name(path("/home/jo/")), std::nullopt);
  EXPECT_EQ(app::shown_file_name(path("/")), std::nullopt);
  // A Linux file name may hold any bytes, so one that isn't UTF-8 is still shown, with U+FFFD in
  // place of the bad byte.
  EXPECT_EQ(app::shown_file_name(path("/home/jo/\xFF.p12")), "\xEF\xBF\xBD.p12");
}

TEST(SheetViews, CopyTextJoinsTheLinesAndIsSafeForTheClipboard) {
  struct Case {
    std::deque<std::string> lines;
    std::string text;
  };
  // Lines are joined by a newline with none at the end, and an empty line keeps its place. The NUL
  // becomes U+FFFD, since text passed on as a C string would end there; the explicit length 3 is
  // what gets that NUL into the test string at all.
  const Case cases[] = {
      {{"a"}, "a"},
      {{}, ""},
      {{"a", "", "b"}, "a\n\nb"},
      {{std::string("x\0y", 3), "z"}, "x\xEF\xBF\xBDy\nz"},
      {{"caf\xC3\xA9", "\xFF!"}, "caf\xC3\xA9\n\xEF\xBF\xBD!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app::copy_text(c.lines), c.text);
  }
}

TEST(SheetViews, SignOutForgetsTheAccountAndThePassword) {
  // Signing out has to end the same way whether or not the keychain has an entry. In the second
  // run the removal fails, and the expectations below still hold unchanged.
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "a password remembered" : "nothing remembered: the removal fails");
    AppHarness h;
    if (stored) h.keychain["jo@example.com"] = "secret";
    h.create();
    auto account = test_account();
    // The account of a sign-in whose Apple ID was typed with blanks around it.
    account.apple_id = std::string(corvane::signing::sign_in_apple_id(" jo@example.com\t"));
    h.app->account = account;
    h.app->password = corvane::testing::secret("secret");
    h.app->config.remember_password = true;

    EXPECT_TRUE(app::sign_out(*h.app));
    // The entry is stored under the address without blanks, so the removal has to name exactly
    // that address. It is also asked for once only, even when it fails.
    EXPECT_EQ(h.keychain_removals, std::vector<std::string>{"jo@example.com"});
    EXPECT_TRUE(h.keychain.empty());
    EXPECT_FALSE(h.app->account);
    EXPECT_EQ(h.app->password.text(), "");
    EXPECT_FALSE(h.app->config.remember_password);
    EXPECT_TRUE(h.app->activity_log.empty());
  }
}

TEST(SheetViews, SignOutRemovesTheEntryFromTheDesktopKeychain) {
  SKIP_WITHOUT_TEST_SECRET_SERVICE();
  // The calls go to a secret service in another process, so a deadline keeps one that never
  // answers from holding up the whole test run.
  test_fakes::within_deadline(std::chrono::seconds(60), [] {
    platform::log::CaptureSink sink;
    corvane::signing::keychain_store_password("signout@example.org", "secret");
    corvane::signing::keychain_store_password("other@example.org", "kept");
    AppHarness h;
    // Sign-out now has to reach the entries stored above through keychain_store_password, not the
    // harness's own keychain map. The flag is set before create(), like the map in the test
    // before.
    h.desktop_keychain_removal = true;
    h.create();
    auto account = test_account();
    account.apple_id = "signout@example.org";
    h.app->account = account;
    app::sign_out(*h.app);
    EXPECT_EQ(corvane::testing::text_of(corvane::signing::keychain_read_password("signout@example.org")), std::nullopt);
    // The removal goes by address, so a second account's password outlives it.
    EXPECT_EQ(corvane::testing::text_of(corvane::signing::keychain_read_password("other@example.org")), "kept");

    // Again with nothing stored: the keychain's complaint goes to the process log only.
    h.app->account = account;
    app::sign_out(*h.app);
    EXPECT_FALSE(h.app->account);
    EXPECT_TRUE(h.app->activity_log.empty());
    EXPECT_TRUE(sink.contains("corvane::signing", platform::log::Level::Warn,
                              "system keychain: No matching entry found in secure storage"));
  });
}

TEST(SheetViews, ChoosingAFile) {
  struct Case {
    const char* name;
    app::ChooserResult answer;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"chosen", app::Chosen{"/home/jo/caf\xC3\xA9.p12"}, std::filesystem::path("/home/jo/caf\xC3\xA9.p12"),
       std::nullopt},
      {"cancelled", app::Cancelled{}, std::nullopt, std::nullopt},
      {"no chooser", app::Failed{"no portal (ServiceUnknown); zenity: No such file or directory"}, std::nullopt,
       "couldn't open a file chooser: no portal (ServiceUnknown); zenity: No such file or directory"},
      {"not UTF-8", app::Chosen{"/home/jo/\xFF.p12"}, std::nullopt,
       "couldn't use /home/jo/\xEF\xBF\xBD.p12: path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.create();
    h.chooser->answers.push_back(c.answer);
    // Only a chosen path that is valid UTF-8 comes back. Cancelling is a normal answer and leaves
    // no line in the log, while a chooser that fails and a path that can't be used leave one line
    // each.
    EXPECT_EQ(app::choose_file(*h.app, app::kCertificateFilter), c.path);
    // The size is asserted, not just expected, because the next line reads element 0.
    ASSERT_EQ(h.chooser->asked.size(), 1u);
    EXPECT_EQ(h.chooser->asked[0], app::kCertificateFilter);
    if (c.line) {
      EXPECT_EQ(h.app->activity_log, std::deque<std::string>{*c.line});
    } else {
      EXPECT_TRUE(h.app->activity_log.empty());
    }
  }
}
