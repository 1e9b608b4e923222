// Creating the window's state, starting installs and sign-ins, closing the overlays, and
// the layout formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvane/app/app.hpp"
#include "corvane/app/layout.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/secret_text.hpp"

using namespace corvane;
using corvane::testing::AppHarness;
using corvane::testing::test_account;
using corvane::testing::test_device;
using settings::SigningMode;

// Checks the app from outside: a harness creates it, the test sets its state or calls one of its
// methods, and the checks read the jobs it recorded, the activity log and the saved settings.
// Whatever start-up reads, such as the settings file and the keychain, has to be in place before
// create(), while later changes go straight into h.app. Start-up itself records jobs, so tests
// that compare the install list or its timing clear the record first. The web address, progress
// and layout tests at the end call plain functions and need no harness.
TEST(AppCreate, FirstStartWithoutSettings) {
  AppHarness h;
  h.create();
  // The whole list is compared in order, so adding, dropping or swapping a start-up job fails
  // here. No sign-in is among them, because the default settings hold no Apple ID to sign in with.
  EXPECT_EQ(h.jobs->started,
            (std::vector<std::string>{"list_devices", "fetch_halvex_release", "check_corvane_update"}));
  EXPECT_EQ(h.jobs->release_urls, std::vector<std::string>{std::string(settings::DEFAULT_UPDATE_URL)});
  EXPECT_EQ(h.jobs->update_urls, std::vector<std::string>{std::string(settings::DEFAULT_UPDATE_URL)});
  EXPECT_EQ(h.app->config, settings::Config{});
  EXPECT_TRUE(h.keychain_reads.empty());
  EXPECT_FALSE(h.app->signing_in);
  // Both timers count from creation, so the first poll and the first renewal check come a full
  // interval later. Left at zero, they could be due on the first frame and repeat the listing that
  // start-up has just begun.
  EXPECT_EQ(h.app->last_device_refresh, h.clock->mono_now);
  EXPECT_EQ(h.app->last_renewal_check, h.clock->mono_now);
  EXPECT_TRUE(std::holds_alternative<app::ReleaseState::NotYet>(h.app->release.kind));
  EXPECT_FALSE(h.app->sheet.is_open());
  EXPECT_FALSE(std::filesystem::exists(h.home.dir() / "config.json"));  // nothing written
}

// Read whole, /dev/zero would take all memory and end the program: refused for what it is,
// it leaves the defaults, and the activity log says why.
TEST(AppCreate, ASettingsFileLinkedToDevZeroGivesTheDefaultsAndSaysWhy) {
  AppHarness h;
  std::filesystem::create_directories(h.home.dir());
  // The link has to exist before create(), which is when the settings are read, and its folder has
  // to exist before the link can be made.
  std::filesystem::create_symlink("/dev/zero", h.home.dir() / "config.json");
  h.create();
  EXPECT_EQ(h.app->config, settings::Config{});
  // The log is a deque, so it is copied to a vector to compare it whole: exactly one line, with
  // nothing before or after it.
  EXPECT_EQ(std::vector<std::string>(h.app->activity_log.begin(), h.app->activity_log.end()),
            std::vector<std::string>{"couldn't read the settings file (not a regular file), so the defaults are in use"});
  // A refused settings file doesn't cut start-up short: the same three jobs start as with no file
  // at all.
  EXPECT_EQ(h.jobs->started,
            (std::vector<std::string>{"list_devices", "fetch_halvex_release", "check_corvane_update"}));
}

// Signing in at start-up takes four things together: Apple ID mode, the remember switch, an Apple
// ID that isn't blank, and a stored password. The keychain is asked only once the first three
// hold, so the expected reads are listed apart from the sign-in: with nothing stored there is one
// read and no job.
TEST(AppCreate, SignsInWithARememberedPasswordOnlyWhenAsked) {
  struct Case {
    const char* name;
    SigningMode mode;
    bool remember;
    std::string apple_id;
    bool stored;
    std::vector<std::string> reads;
    bool signs_in;
  };
  const Case cases[] = {
      {"remembered and stored", SigningMode::AppleId, true, "jo@example.com", true, {"jo@example.com"}, true},
      {"read under the trimmed Apple ID", SigningMode::AppleId, true, "  jo@example.com\t", true, {"jo@example.com"},
       true},
      {"nothing stored", SigningMode::AppleId, true, "jo@example.com", false, {"jo@example.com"}, false},
      {"not remembered", SigningMode::AppleId, false, "jo@example.com", true, {}, false},
      {"empty Apple ID: no keychain access", SigningMode::AppleId, true, "", true, {}, false},
      {"blanks only: no keychain access", SigningMode::AppleId, true, "   ", true, {}, false},
      {"certificate mode", SigningMode::Certificate, true, "jo@example.com", true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    settings::Config config;
    config.signing = c.mode;
    config.remember_password = c.remember;
    config.apple_id = c.apple_id;
    config.team_id = "TEAM000001";
    config.anisette_url = "https://ani.example.org";
    h.write_config(config);
    // Stored under the trimmed Apple ID, so the row with blanks around it finds the password only
    // if the lookup trims too. The blanks around the password itself would expose any trimming of
    // it on the way to the job.
    if (c.stored) h.keychain["jo@example.com"] = " pass word ";
    h.create();
    EXPECT_EQ(h.keychain_reads, c.reads);
    EXPECT_EQ(h.app->signing_in, c.signs_in);
    // An assertion rather than an expectation, since the code below indexes the first sign-in and
    // must not run on an empty list.
    ASSERT_EQ(h.jobs->sign_ins.size(), c.signs_in ? 1u : 0u);
    if (!c.signs_in) {
      // Without a sign-in the password field stays empty, even in the rows where the keychain does
      // hold a password.
      EXPECT_EQ(h.app->password.text(), "");
      continue;
    }
    EXPECT_EQ(h.app->password.text(), " pass word ");
    const jobs::SignInJob& job = h.jobs->sign_ins[0];
    EXPECT_EQ(job.apple_id, "jo@example.com");
    EXPECT_EQ(job.password.text(), " pass word ");  // never trimmed
    EXPECT_EQ(job.anisette_url, "https://ani.example.org");
    EXPECT_EQ(job.team_id, "TEAM000001");
    EXPECT_TRUE(job.remember_password);
    EXPECT_EQ(h.jobs->started.back(), "sign_in");
    // The trimmed Apple ID is not written back.
    EXPECT_EQ(h.app->config.apple_id, c.apple_id);
  }
}

// Trimming works on the copy handed to the job. It has to know more than ASCII blanks: the
// no-break space is the two bytes C2 A0 in UTF-8. The last row shows that start_sign_in doesn't
// refuse an empty Apple ID; it still starts a job, unlike the start-up path, which skips a blank
// one.
TEST(AppStartSignIn, TheJobGetsTheAppleIdTrimmedAndTheSettingsKeepItAsTyped) {
  struct Case {
    const char* name;
    std::string typed;
    std::string signs_in_as;
  };
  const Case cases[] = {
      {"blanks and a tab", "  jo@example.com\t", "jo@example.com"},
      {"a pasted no-break space and line break", "\xC2\xA0jo@example.com\r\n", "jo@example.com"},
      {"a blank inside stays", " jo @example.com ", "jo @example.com"},
      {"blanks only", " \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.create();
    // Set after create(), so start-up sees no Apple ID and the single sign-in counted below comes
    // from this call.
    h.app->config.apple_id = c.typed;
    h.app->password = corvane::testing::secret(" pw ");
    h.app->start_sign_in();
    ASSERT_EQ(h.jobs->sign_ins.size(), 1u);
    EXPECT_EQ(h.jobs->sign_ins[0].apple_id, c.signs_in_as);
    EXPECT_EQ(h.jobs->sign_ins[0].password.text(), " pw ");
    EXPECT_EQ(h.app->config.apple_id, c.typed);
  }
}

// The result is either a failure with the text to show or the credentials. Rows also set sources
// that the mode doesn't use, to prove they are ignored: both files don't help an Apple ID that
// isn't signed in, and an account doesn't replace a missing .p12.
TEST(AppCredentials, MissingSourcesInOrder) {
  struct Case {
    const char* name;
    SigningMode mode;
    bool p12, profile, account;
    const char* error;  // none: credentials
  };
  const Case cases[] = {
      {"Apple ID, not signed in", SigningMode::AppleId, true, true, false, "Sign in with your Apple ID first"},
      {"Apple ID, signed in", SigningMode::AppleId, false, false, true, nullptr},
      {"certificate, nothing set: the .p12 first", SigningMode::Certificate, false, false, true,
       "Pick your .p12 first"},
      {"certificate, no profile", SigningMode::Certificate, true, false, false, "Pick your provisioning profile first"},
      {"certificate, both set", SigningMode::Certificate, true, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.create();
    h.app->config.signing = c.mode;
    if (c.p12) h.app->config.p12_path = "/keys/dev.p12";
    if (c.profile) h.app->config.profile_path = "/keys/dev.mobileprovision";
    if (c.account) h.app->account = test_account();
    const auto credentials = h.app->signing_credentials();
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<worker::Failure>(credentials));
      EXPECT_EQ(std::get<worker::Failure>(credentials).text, c.error);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<signing::SigningCredentials>(credentials));
    const auto& kind = std::get<signing::SigningCredentials>(credentials).kind;
    if (c.mode == SigningMode::AppleId) {
      EXPECT_EQ(std::get<signing::SigningCredentials::AppleId>(kind).account.team.team_id, "TEAM000001");
    } else {
      const auto& certificate = std::get<signing::SigningCredentials::Certificate>(kind);
      EXPECT_EQ(certificate.p12_path, "/keys/dev.p12");
      EXPECT_EQ(certificate.profile_path, "/keys/dev.mobileprovision");
      EXPECT_EQ(certificate.p12_password.text(), "");  // an empty password is not examined here
    }
  }
}

// The credentials are looked up before anything else changes. When that fails, start_install logs
// the text and returns, so no job is shown as running and the earlier failure stays on view. The
// default mode is Apple ID with nobody signed in, hence the message.
TEST(AppStartInstall, AMissingSourceIsLoggedAndLeavesTheOldFailure) {
  AppHarness h;
  h.create();
  h.jobs->clear();
  h.app->last_failure = app::InstallFailure{"A", "installing: earlier"};
  h.app->start_install(test_device("A"), false);
  EXPECT_TRUE(h.jobs->installs.empty());
  EXPECT_FALSE(h.app->job);
  ASSERT_TRUE(h.app->last_failure);
  EXPECT_EQ(h.app->last_failure->text, "installing: earlier");
  EXPECT_EQ(h.app->activity_log, std::deque<std::string>{"Sign in with your Apple ID first"});
}

TEST(AppStartInstall, FillsTheRequestFromTheSettings) {
  AppHarness h;
  h.create();
  h.jobs->clear();
  h.app->config.signing = SigningMode::Certificate;
  h.app->config.p12_path = "/keys/dev.p12";
  h.app->config.profile_path = "/keys/dev.mobileprovision";
  h.app->p12_password = corvane::testing::secret("p12 pass");
  h.app->config.ipa_source = settings::IpaSource::local("/ipas/Halvex.ipa");
  h.app->config.update_url = "http://127.0.0.1:9/latest";
  // These two are switched off while TSS validation keeps its default of on, so a request that
  // mixed up the switches or fell back to defaults would fail below.
  h.app->config.increased_memory_limit = false;
  h.app->config.trust_store_validation = false;
  const settings::DeviceRecord record{"B's iPad", "org.tarnwick.halvex.T", 10, 20};
  h.app->config.devices["B"] = record;
  h.app->last_failure = app::InstallFailure{"B", "earlier"};

  // The two calls differ in record and renew flag, so the requests can be told apart. The app's
  // job describes the latest call, which is why it names B afterwards.
  h.app->start_install(test_device("A"), false);  // no record
  h.app->start_install(test_device("B", "B's iPad"), true);
  ASSERT_EQ(h.jobs->installs.size(), 2u);
  EXPECT_FALSE(h.app->last_failure);
  ASSERT_TRUE(h.app->job);
  EXPECT_EQ(h.app->job->device_id, "B");
  EXPECT_EQ(h.app->job->step, "Starting");
  EXPECT_EQ(h.app->job->fraction, 0.0f);

  const signing::InstallRequest& first = h.jobs->installs[0].request;
  // A device without a record gets a default-constructed one, so the request holds a record either
  // way.
  EXPECT_EQ(first.record, settings::DeviceRecord{});
  EXPECT_FALSE(first.renew);
  const signing::InstallRequest& second = h.jobs->installs[1].request;
  EXPECT_EQ(h.jobs->installs[1].device.name, "B's iPad");
  EXPECT_EQ(second.record, record);
  EXPECT_TRUE(second.renew);
  EXPECT_EQ(second.ipa_source, settings::IpaSource::local("/ipas/Halvex.ipa"));
  EXPECT_EQ(second.update_url, "http://127.0.0.1:9/latest");
  EXPECT_FALSE(second.increased_memory_limit);
  EXPECT_FALSE(second.trust_store_validation);
  EXPECT_TRUE(second.tss_validation);
  EXPECT_EQ(std::get<signing::SigningCredentials::Certificate>(second.credentials.kind).p12_password.text(), "p12 pass");
}

// NaN needs a case of its own: comparisons with it are false, so a plain clamp between 0 and 1
// would let it through. Infinity compares normally and ends at 1.
TEST(JobProgressShown, NaNIsZeroAndTheRestClamped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, float> cases[] = {{nan, 0}, {-0.2f, 0}, {0.35f, 0.35f}, {1.7f, 1}, {1, 1},
                                          {std::numeric_limits<float>::infinity(), 1}};
  for (const auto& [raw, shown] : cases) {
    SCOPED_TRACE(raw);
    // The raw value is stored as given and corrected only when read through shown_fraction. The
    // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((app::JobProgress{"A", "step", raw}.shown_fraction()), shown);
  }
}

// ---- Overlays ---------------------------------------------------------------------

TEST(AppOverlays, StackInOrderAndClose) {
  AppHarness h;
  h.create();
  EXPECT_TRUE(h.app->open_overlays().empty());
  h.app->sheet.page = app::SheetPage::Activity;
  h.app->confirm_off = app::ValidationSwitch::Tss;
  auto [reply, answer] = platform::async::make_oneshot<worker::TwoFactorAnswer>();
  // A prompt takes two steps to become an overlay: it is sent on the worker's channel, then
  // queue_prompts takes it into the app's own queue. The sheet and the confirmation are plain
  // state and count as soon as they are set.
  h.app->worker.prompts.send(worker::PromptRequest{worker::PromptRequest::TwoFactor{{}, std::move(reply)}});
  h.app->queue_prompts();
  EXPECT_EQ(h.app->open_overlays(),
            (std::vector<app::Overlay>{app::Overlay::Sheet, app::Overlay::ConfirmOff, app::Overlay::Prompt}));

  // Either flag alone closes the sheet, as the next two calls show; with both false the page is
  // left alone.
  h.app->finish_sheet(false, false);
  EXPECT_EQ(h.app->sheet.page, app::SheetPage::Activity);  // as the body left it
  h.app->finish_sheet(false, true);
  EXPECT_FALSE(h.app->sheet.is_open());
  h.app->sheet.page = app::SheetPage::Settings;
  h.app->finish_sheet(true, false);
  EXPECT_FALSE(h.app->sheet.is_open());
}

// A missing decision means that nothing has been chosen yet, so the question stays open unless it
// was dismissed. Only TurnOff changes a setting, and only the switch that was asked about; the
// other stays on.
TEST(AppOverlays, ConfirmOffDecisions) {
  struct Case {
    const char* name;
    app::ValidationSwitch which;
    std::optional<app::ConfirmDecision> decision;
    bool dismissed;
    bool stays_open;
    bool trust_store, tss;
    const char* line;  // null: nothing logged
  };
  using D = app::ConfirmDecision;
  using V = app::ValidationSwitch;
  const Case cases[] = {
      {"no decision yet", V::Tss, std::nullopt, false, true, true, true, nullptr},
      {"cancel", V::Tss, D::Cancel, false, false, true, true, nullptr},
      {"dismissed counts as cancel", V::TrustStore, std::nullopt, true, false, true, true, nullptr},
      {"turn off TSS", V::Tss, D::TurnOff, false, false, true, false,
       "TSS validation turned off: applies with the next install or renewal of Halvex"},
      {"turn off TrustStore", V::TrustStore, D::TurnOff, false, false, false, true,
       "TrustStore validation turned off: applies with the next install or renewal of Halvex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.create();
    h.app->confirm_off = c.which;
    h.app->finish_confirm_off(c.decision, c.dismissed);
    EXPECT_EQ(h.app->confirm_off.has_value(), c.stays_open);
    EXPECT_EQ(h.app->config.trust_store_validation, c.trust_store);
    EXPECT_EQ(h.app->config.tss_validation, c.tss);
    // Read back from the file, to show that turning a switch off is saved at once and not just
    // held in memory. In the rows that change nothing this gives on for both, which is also the
    // default.
    const settings::Config saved = settings::Config::load();
    EXPECT_EQ(saved.trust_store_validation, c.trust_store);
    EXPECT_EQ(saved.tss_validation, c.tss);
    if (c.line) {
      EXPECT_EQ(h.app->activity_log, std::deque<std::string>{c.line});
    } else {
      EXPECT_TRUE(h.app->activity_log.empty());
    }
  }
}

// ---- Small rules -------------------------------------------------------------------

TEST(AppWebPage, OnlyAbsoluteHttpAddressesReachTheBrowser) {
  EXPECT_EQ(app::web_page_address("https://tarnwick.org/corvane"), "https://tarnwick.org/corvane");
  // The address comes back in normal form, so a bare host gains its closing slash.
  EXPECT_EQ(app::web_page_address("http://tarnwick.org"), "http://tarnwick.org/");
  // The schemes are an allowed list, not a blocked one: ftp is refused although it is absolute,
  // and text with no scheme at all is refused too.
  for (const char* refused : {"file:///etc/passwd", "/corvane", "javascript:alert(1)", "--help", "", "ftp://x/y"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(app::web_page_address(refused));
  }
}

TEST(AppLayout, Formulas) {
  namespace layout = app::layout;
  struct Case {
    float w;
    // The defaults fit a quarter of the width held between 200 and 260: 600 gives 150, raised to
    // 200; 980 gives 245; 1400 gives 350, cut to 260. The maximum fits 45 percent up to 420: 759
    // gives 341.55, while 980 gives 441, cut to 420.
    float side_default, side_max;
    // The side margin steps from 22 to 36 at a width of 760, and the rows for 759 and 760 hold
    // both sides of that edge.
    float margin;
  };
  const Case cases[] = {
      {600, 200, 270, 22},
      {759, 200, 341.55f, 22},
      {760, 200, 342, 36},
      {980, 245, 420, 36},
      {1400, 260, 420, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const auto side = layout::side_panel_widths(c.w);
    EXPECT_FLOAT_EQ(side.default_width, c.side_default);
    EXPECT_FLOAT_EQ(side.min_width, 180);
    EXPECT_FLOAT_EQ(side.max_width, c.side_max);
    const auto m = layout::central_margins(c.w);
    EXPECT_EQ(m.left, c.margin);
    EXPECT_EQ(m.right, c.margin);
    EXPECT_EQ(m.top, 30);
    EXPECT_EQ(m.bottom, 12);
  }
  // The limits are those of the given window width: at 980 they are 180 and 420, so 100 is raised,
  // 500 is cut and 300 passes unchanged.
  EXPECT_FLOAT_EQ(layout::clamp_side_panel_width(100, 980), 180);
  EXPECT_FLOAT_EQ(layout::clamp_side_panel_width(500, 980), 420);
  EXPECT_FLOAT_EQ(layout::clamp_side_panel_width(300, 980), 300);

  // The sheet: W 600 gives min(504, 536); a 300 by 200 window min(260, 236) by min(120, 54).
  EXPECT_FLOAT_EQ(layout::sheet_size(600, 440).width, 504);
  // The window's height less 162, here 440 - 162; the 680 high window below gives 518 the same
  // way.
  EXPECT_FLOAT_EQ(layout::sheet_size(600, 440).height, 278);
  // The width stops at 560, although 980 less the 64 kept free would leave 916.
  EXPECT_FLOAT_EQ(layout::sheet_size(980, 680).width, 560);
  EXPECT_FLOAT_EQ(layout::sheet_size(980, 680).height, 518);
  EXPECT_FLOAT_EQ(layout::sheet_size(300, 200).width, 236);
  EXPECT_FLOAT_EQ(layout::sheet_size(300, 200).height, 54);

  EXPECT_FLOAT_EQ(layout::central_column(700).width, 700);
  EXPECT_FLOAT_EQ(layout::central_column(700).offset, 0);
  EXPECT_FLOAT_EQ(layout::central_column(1201).width, 1080);
  // The column stops at 1080 and is centred in what is left: (1201 - 1080) / 2 is 60.5, brought
  // down to the whole number 60.
  EXPECT_FLOAT_EQ(layout::central_column(1201).offset, 60);

  EXPECT_FLOAT_EQ(layout::prompt_body_width(600), 380);
  EXPECT_FLOAT_EQ(layout::prompt_body_width(400), 300);
  EXPECT_FLOAT_EQ(layout::prompt_body_width(300), 240);

  // The values fit 28 percent of the height with a floor of 24: 1000 gives 280, while 50 would
  // give 14 and is raised.
  EXPECT_FLOAT_EQ(layout::connect_prompt_top_space(1000), 280);
  EXPECT_FLOAT_EQ(layout::connect_prompt_top_space(50), 24);
  EXPECT_FLOAT_EQ(layout::connect_prompt_top_space(638), 178.625f);  // 178.64 to 1/32
}
