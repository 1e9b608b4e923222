// The sign-in step end to end: the real anisette provider against the simulated anisette
// server (provisioning through the simulated Apple endpoints), the real sign-in client
// against the simulated sign-in service and developer services, and a test "window" that
// receives the questions on the Worker's prompt channel and answers them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/anisette/remote_v3/remote_v3.hpp"
#include "corvane/jobs/jobs.hpp"
#include "corvane/signing/keychain_password.hpp"
#include "corvane/signing/prompts.hpp"
#include "corvane/signing/sign_in.hpp"
#include "platform/async/runtime.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_anisette_server.hpp"
#include "tests/fakes/fake_apple_services.hpp"
#include "tests/fakes/fake_developer_services.hpp"
#include "tests/fakes/fake_gs_service.hpp"
#include "tests/fakes/fake_two_factor.hpp"
#include "tests/fakes/secret_service.hpp"
#include "tests/fakes/short_limits.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/simulated_apple_id.hpp"
#include "tests/support/worker_harness.hpp"
#include "tests/support/secret_text.hpp"

namespace signing = corvane::signing;
namespace async = platform::async;
using corvane::testing::chain_of_failure;
using corvane::worker::PromptRequest;
using corvane::worker::TwoFactorAnswer;
using corvane::worker::TwoFactorPrompt;
using fakes::FakeTwoFactor;
using ::testing::HasSubstr;

namespace {

// The capital letters matter: the test for the only team compares the returned apple_id with
// exactly this text, so a sign-in that lower-cased the address would fail there.
constexpr const char* kUser = "Halvex.Tester@example.com";
constexpr const char* kPassword = "correct horse";
// Bounds one wait, not a whole test: next_prompt, finish and the runs that pass it each start
// their own 20 seconds.
constexpr auto kLimit = std::chrono::seconds(20);

class SignInTest : public ::testing::Test {
 protected:
  // A destructor body runs before the members are destroyed, so the runtime is shut down while the
  // window and the simulated servers still exist. Left to member order, rt_ would outlive both
  // window_ and services_, and a job still running after a failed ASSERT could reach destroyed
  // objects.
  ~SignInTest() override { rt_.shutdown(); }

  // The account the fake knows, and the credentials its sign-in hands to the developer services.
  void sign_up(platform::plist::Dictionary complete_status = {}) {
    // With the default empty status the sign-in puts no two-factor question; the two-factor test
    // passes an "au" entry to get one.
    services_.sign_up(kUser, kPassword, std::move(complete_status));
  }

  // The job runs on rt_'s threads while the test thread plays the window. A test that expects a
  // question has to fetch it with next_prompt and answer or drop it before it calls finish or
  // failure_of.
  std::future<corvane::worker::SignedInAccount> start(std::optional<std::string> saved_team = std::nullopt,
                                              const char* password = kPassword) {
    // The blanks around the URL are deliberate: each sign-in started here reaches the simulated
    // server only if the setting is trimmed first. The URL prefix at the end directs the Apple
    // requests to the simulated endpoints.
    return async::spawn_future(rt_, signing::sign_in_with_apple_id(kUser, corvane::testing::secret(password), std::move(saved_team),
                                                                           " " + anisette_.url() + "\t",
                                                                           window_.worker(), {apple_.url_prefix()}));
  }

  // The next question the job puts to the window, or none once the job has ended.
  std::optional<PromptRequest> next_prompt(std::future<corvane::worker::SignedInAccount>& job) {
    // The steady clock keeps the limit right even if the system time is changed during the run.
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto prompt = window_.prompts->try_receive()) return prompt;
      // This wait is also the pause between two polls of the channel, so the loop does not spin,
      // yet it notices the end of the job at once.
      if (job.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) {
        // The job may have put a question and ended between the poll above and this wait. One more
        // look keeps that question from being lost.
        return window_.prompts->try_receive();
      }
    }
    // The failure is recorded without leaving the function. The caller then gets the same empty
    // result as for an ended job, but the test already counts as failed.
    ADD_FAILURE() << "no question and no end within the limit";
    return std::nullopt;
  }

  static corvane::worker::SignedInAccount finish(std::future<corvane::worker::SignedInAccount>& job) {
    // get() alone would block without limit on a job that hangs, for example one still waiting for
    // an answer.
    if (job.wait_for(kLimit) != std::future_status::ready) throw fakes::DeadlineExceeded();
    // Hands over the account or rethrows what the job threw. It also uses up the future, so a test
    // calls either finish or failure_of, and only once for a job.
    return job.get();
  }
  static std::string failure_of(std::future<corvane::worker::SignedInAccount>& job) {
    return chain_of_failure([&] { finish(job); });
  }

  // The sign-in with no question expected.
  std::string sign_in_failure(std::optional<std::string> saved_team = std::nullopt, const char* password = kPassword) {
    auto job = start(std::move(saved_team), password);
    // This also waits for the job to end. If a question did arrive, the temporary holding it dies
    // with this statement, which drops its reply sender, so the job is not left waiting for an
    // answer.
    EXPECT_FALSE(next_prompt(job).has_value());
    return failure_of(job);
  }

  // Declaration order is construction order. The configuration folder comes first and so is
  // removed last, the references below need services_ to exist already, and window_ takes the
  // address of rt_.
  corvane::testing::ConfigHome home_;
  async::Runtime rt_{2};
  corvane::testing::SimulatedAppleId services_;
  fakes::FakeDeveloperServices& dev_ = services_.dev;
  fakes::FakeAppleServices& apple_ = services_.apple;
  fakes::FakeAnisetteServer& anisette_ = services_.anisette;
  fakes::FakeGsService& gs_ = services_.gs;
  fakes::FakeTwoFactor& two_factor_ = services_.two_factor;
  corvane::testing::WorkerHarness window_{&rt_};
};

// The simulated service starts with TEAM000001, so the two teams added here make three, and the
// sign-in has to choose.
class SeveralTeamsTest : public SignInTest {
 protected:
  SeveralTeamsTest() {
    sign_up();
    dev_.add_team({"TEAM000002", "Tarnwick Ltd", "Company"});
    // The missing name is there for the label check in the team question, which expects the id in
    // its place.
    dev_.add_team({"TEAM000003", std::nullopt});
  }
};

}  // namespace

TEST_F(SignInTest, SignsInWithTheOnlyTeamThroughRealAnisetteProvisioning) {
  sign_up();
  // With one team the saved one does not matter.
  auto job = start("TEAM999999");
  EXPECT_FALSE(next_prompt(job).has_value());
  const corvane::worker::SignedInAccount account = finish(job);

  EXPECT_EQ(account.apple_id, kUser);  // as typed
  EXPECT_EQ(account.team.team_id, "TEAM000001");
  EXPECT_EQ(account.team.name, "Corvane Tester");
  // Shows that the returned session works after the job has ended, not just that the account data
  // was filled in.
  EXPECT_EQ(fakes::run_with_deadline(rt_, account.session.list_teams()).size(), 1u);

  // The anisette server named with blanks around it was used without them, this machine
  // was provisioned through the relay, and the state is in the configuration folder.
  EXPECT_EQ(anisette_.sessions(), 1u);
  EXPECT_FALSE(anisette_.header_requests().empty());
  const auto state_file = home_.dir() / "anisette" / "anisette_state";
  // An ASSERT, because reading the file in the next check makes no sense without it.
  ASSERT_TRUE(std::filesystem::is_regular_file(state_file));
  EXPECT_THAT(corvane::testing::read_text(state_file), HasSubstr("keychain_identifier"));
  EXPECT_TRUE(dev_.protocol_errors().empty());

  // A second sign-in reuses the stored provisioning.
  auto again = start();
  // No call to next_prompt is needed here: an unexpected question would go unanswered and finish
  // would throw at the limit.
  EXPECT_EQ(finish(again).team.team_id, "TEAM000001");
  EXPECT_EQ(anisette_.sessions(), 1u);
}

TEST_F(SeveralTeamsTest, ASavedTeamThatMatchesEveryByteIsTakenWithoutAsking) {
  // The saved team is the second in the list, so a choice that simply took the first one would
  // fail here.
  auto job = start("TEAM000002");
  EXPECT_FALSE(next_prompt(job).has_value());
  EXPECT_EQ(finish(job).team.team_id, "TEAM000002");
}

TEST_F(SeveralTeamsTest, OtherwiseTheWindowIsAskedAndItsAnswerDecides) {
  using Reply = std::optional<std::optional<std::string>>;  // none: the reply is dropped
  const struct {
    const char* name;
    std::optional<std::string> saved;
    // An empty outer optional means nothing is sent, while an empty inner one is sent as the
    // answer "no team". Both are expected to end in "no team picked", but by different paths.
    Reply reply;
    // Either the expected team id or the expected failure text. The prefix "TEAM" tells them apart
    // below, so a failure text added here must not begin with it.
    std::string team_or_failure;
  } cases[] = {
      {"answered", std::nullopt, std::optional<std::string>("TEAM000003"), "TEAM000003"},
      {"saved team differs in case", "team000002", std::optional<std::string>("TEAM000001"), "TEAM000001"},
      {"saved team unknown", "TEAM999999", std::optional<std::string>("TEAM000002"), "TEAM000002"},
      {"cancelled", std::nullopt, std::optional<std::string>(), "no team picked"},
      {"reply dropped", std::nullopt, std::nullopt, "no team picked"},
      {"unknown answer", std::nullopt, std::optional<std::string>("TEAM000004"), "unknown team"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = start(c.saved);
    auto prompt = next_prompt(job);
    ASSERT_TRUE(prompt.has_value());
    auto* question = std::get_if<PromptRequest::ChooseTeam>(&prompt->kind);
    ASSERT_NE(question, nullptr);
    // The service's order; a team without a name is labelled with its id.
    ASSERT_EQ(question->teams.size(), 3u);
    EXPECT_EQ(question->teams[0].team_id, "TEAM000001");
    EXPECT_EQ(question->teams[0].label, "Corvane Tester");
    EXPECT_EQ(question->teams[1].team_id, "TEAM000002");
    EXPECT_EQ(question->teams[1].label, "Tarnwick Ltd");
    EXPECT_EQ(question->teams[2].team_id, "TEAM000003");
    EXPECT_EQ(question->teams[2].label, "TEAM000003");
    if (c.reply) {
      question->reply.send(*c.reply);
    }
    // It must happen before the wait for the job, which would otherwise run to the limit in the
    // "reply dropped" case. The question pointer refers into the prompt and must not be used after
    // this.
    prompt.reset();  // without an answer this drops the reply sender
    if (c.team_or_failure.starts_with("TEAM")) {
      EXPECT_EQ(finish(job).team.team_id, c.team_or_failure);
    } else {
      EXPECT_EQ(failure_of(job), c.team_or_failure);
    }
  }
}

TEST_F(SeveralTeamsTest, ATeamQuestionTheWindowCannotTakeFailsWithCorvaneClosed) {
  // Closed before the job starts, so the channel is already gone when the choice among three teams
  // needs a question.
  window_.close();
  auto job = start();
  EXPECT_EQ(failure_of(job), "Corvane closed");
}

TEST_F(SignInTest, FailuresNameTheStepOverTheLibrarysChain) {
  {
    SCOPED_TRACE("wrong password");
    sign_up();
    // The account is signed up once for all three blocks; this block differs only in the password
    // it types.
    EXPECT_EQ(sign_in_failure(std::nullopt, "wrong password"),
              "Apple ID login failed: Failed to log in to Apple ID: GrandSlam error during proof login request: Auth "
              "error -20101: Your Apple ID or password was entered incorrectly.");
  }
  {
    SCOPED_TRACE("no app token");
    gs_.edit_apptokens([](platform::plist::Dictionary& response, const fakes::Bytes&) { response.erase("et"); });
    EXPECT_EQ(sign_in_failure(),
              "no developer access for this Apple ID: Failed to get xcode token from Apple account: Failed to get "
              "encrypted token: Plist missing data for key 'et'");
  }
  {
    SCOPED_TRACE("team list");
    // The expected text needs this sign-in to get past the app token step, so the response edit of
    // the block before must no longer apply by now.
    dev_.script("listTeams", fakes::DevFault::refuse(1100, "Your session has expired."));
    const std::string failure = sign_in_failure();
    // Only the step's own prefix is compared; what follows it comes from the layers below.
    EXPECT_TRUE(failure.starts_with("Failed to list developer teams: ")) << failure;
  }
}

// Each server of the sign-in accepts its request and never answers: the sign-in ends with
// that step's error naming the time-out (the limits shortened for the test).
TEST_F(SignInTest, AServerThatNeverAnswersEndsTheSignInWithItsStep) {
  corvane::testing::use_program_error_hooks();
  sign_up();
  // The 500 ms reappear in the text expected below, so the two must change together. Both limits
  // stay under kLimit, so the job ends before next_prompt gives up.
  const fakes::ShortHttpLimits limits(std::chrono::milliseconds(500), std::chrono::seconds(10));
  auto hang = [](const auto&) { return fakes::FakeHttpResponse::hang(); };
  // In this order: a server that stays silent from its case on fails every later sign-in
  // at its own step, and the cases after it stop earlier.
  const struct {
    const char* what;
    // Called when its case comes up, not when the table is built. Otherwise all the servers would
    // be silent from the first case on.
    std::function<void()> arrange;
    std::string start;
  } cases[] = {
      {"GrandSlam init", [&] { gs_.hang_next("init"); },
       "Apple ID login failed: Failed to log in to Apple ID: Failed to send initial login request: "},
      {"GrandSlam complete", [&] { gs_.hang_next("complete"); },
       "Apple ID login failed: Failed to log in to Apple ID: Failed to send proof login request: "},
      {"listing teams", [&] { apple_.route("developerservices2.apple.com", "/services/QH65B2/listTeams.action", hang); },
       "Failed to list developer teams: "},
      {"anisette headers", [&] { anisette_.server().route("", "/v3/get_headers", hang); }, "Apple ID login failed: "},
      {"anisette client information", [&] { anisette_.server().route("", "/v3/client_info", hang); },
       "Apple ID login failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const std::string failure = sign_in_failure();
    EXPECT_TRUE(failure.starts_with(c.start)) << failure;
    EXPECT_THAT(failure, HasSubstr("timed out: no data for 500 ms"));  // the short limit fired
    // hang_next silences one request, so a plain sign-in can succeed again at this point. The
    // cases after this one replace routes, which stay silent, so the check could not pass there.
    // The std::string makes this compare text and not pointers.
    if (c.what == std::string("GrandSlam complete")) {
      // A step that timed out leaves nothing half-done: the next sign-in goes through.
      auto job = start();
      EXPECT_FALSE(next_prompt(job).has_value());
      EXPECT_EQ(finish(job).team.team_id, "TEAM000001");
    }
  }
}

TEST(SignInTeamChoice, AnAccountWithoutATeamFails) {
  corvane::testing::WorkerHarness window;
  async::Runtime rt(1, 1);
  // choose_team is called directly with an empty list. The saved id matches nothing in it and must
  // not be accepted on its own.
  EXPECT_EQ(chain_of_failure([&] { fakes::run_with_deadline(rt, signing::choose_team({}, "TEAM000001", window.worker().prompts)); }),
            "this Apple ID has no developer team");
  // With nothing to choose from, the failure has to come without a question to the window.
  EXPECT_FALSE(window.prompts->try_receive().has_value());
}

TEST_F(SignInTest, AnAccountWithoutATeamFailsEndToEnd) {
  fakes::FakeDeveloperServices no_team({.first_team = {""}});
  // Attached to the same Apple endpoints, so the sign-in's team request is answered by this
  // service and not by the fixture's dev_.
  no_team.attach(apple_);
  const fakes::GsSession issued = gs_.add_account({.user = kUser, .password = kPassword});
  // The account is added by hand and not through sign_up, because the token and adsid of this
  // sign-in have to be known to no_team.
  no_team.set_credentials(fakes::FakeGsService::token_for("com.apple.gs.xcode.auth"), issued.adsid);
  EXPECT_EQ(sign_in_failure(), "this Apple ID has no developer team");
}

TEST_F(SignInTest, TwoFactorQuestionsTravelThroughThePromptChannel) {
  sign_up({{"au", "trustedDeviceSecondaryAuth"}});
  {
    SCOPED_TRACE("answered");
    auto job = start();
    auto prompt = next_prompt(job);
    ASSERT_TRUE(prompt.has_value());
    auto* question = std::get_if<PromptRequest::TwoFactor>(&prompt->kind);
    ASSERT_NE(question, nullptr);
    EXPECT_FALSE(question->context.choose_method);
    EXPECT_FALSE(question->context.by_text);
    EXPECT_EQ(question->context.trusted_numbers.size(), 2u);
    // Sending the device code lets the waiting job go on; the check after it shows that the
    // sign-in then completes.
    question->reply.send(TwoFactorAnswer{TwoFactorAnswer::Code{FakeTwoFactor::kDeviceCode}});
    EXPECT_EQ(finish(job).team.team_id, "TEAM000001");
  }
  // Asks for the second factor once more, because the next block depends on getting a question
  // after a sign-in that has already succeeded.
  gs_.set_complete_status(kUser, {{"au", "trustedDeviceSecondaryAuth"}});
  {
    SCOPED_TRACE("reply dropped");
    auto job = start();
    auto prompt = next_prompt(job);
    ASSERT_TRUE(prompt.has_value());
    ASSERT_TRUE(std::holds_alternative<PromptRequest::TwoFactor>(prompt->kind));
    // Destroying the prompt drops its reply sender, which the job reports as a missing code and
    // not as a closed window.
    prompt.reset();
    EXPECT_EQ(failure_of(job), "Apple ID login failed: No 2FA code provided, aborting");
  }
  {
    SCOPED_TRACE("window gone");
    // Kept for the last block, since the window stays closed for the rest of the test.
    window_.close();
    auto job = start();
    EXPECT_EQ(failure_of(job), "Apple ID login failed: Corvane closed");
  }
}

TEST(AskTwoFactorCode, PassesTheQuestionAndTheAnswerUnchanged) {
  async::Runtime rt(1, 1);
  corvane::testing::WorkerHarness window(&rt);
  // The context is compared as a whole on the receiving side, so the masked number with its
  // non-ASCII characters and the error text must arrive unaltered too.
  const TwoFactorPrompt context{{{"+1 (•••) •••-••07", "07", "sms", 7}}, "Incorrect code", 7, false, true};
  // The blanks in " 12 34 " show that this step does not tidy up a typed code; the answer has to
  // come back byte for byte.
  const TwoFactorAnswer answers[] = {
      {TwoFactorAnswer::Code{" 12 34 "}}, {TwoFactorAnswer::TextTo{7}}, {TwoFactorAnswer::SendToDevices{}},
      {TwoFactorAnswer::SendAgain{}},     {TwoFactorAnswer::Cancel{}},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.value.index());
    // It has to run on the runtime: it waits for a reply that this thread sends a few lines below,
    // so running it in place would never get that far.
    auto asked = async::spawn_future(rt, signing::ask_two_factor_code(context, window.worker().prompts));
    auto request = fakes::run_with_deadline(rt, window.prompts->receive());
    ASSERT_TRUE(request.has_value());
    auto& question = std::get<PromptRequest::TwoFactor>(request->kind);
    EXPECT_EQ(question.context, context);
    question.reply.send(answer);
    // Checked before get(), which has no time limit of its own.
    ASSERT_EQ(asked.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(asked.get(), answer);
  }
}

TEST(SignInAnisette, TheServerSettingIsTrimmedAndNothingElseAboutItChanges) {
  const std::string default_url(ambrel::anisette::remote_v3::kDefaultAnisetteUrl);
  // A setting of nothing but blanks selects the default URL. The third row holds only non-ASCII
  // bytes and must do so as well, so trimming that knew just the ASCII space and tab would fail.
  // The trailing slash in the fourth row has to survive.
  const struct {
    const char* setting;
    std::string url;
  } cases[] = {
      {"", default_url},
      {"   \t", default_url},
      {"\xC2\xA0\xE3\x80\x80", default_url},
      {"  https://ani.example.org/  ", "https://ani.example.org/"},
      {"ani.example.org:8080", "ani.example.org:8080"},  // no scheme is added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(signing::detail::anisette_provider(c.setting)->url(), c.url);
  }
}

// ---- the sign-in job --------------------------------------------------------------------

namespace {

class SignInJobTest : public SignInTest {
 protected:
  // Runs the job to its end; what it posted.
  std::vector<corvane::worker::WorkerMessage> sign_in(const char* password, bool remember) {
    corvane::jobs::SignInJob job{kUser, corvane::testing::secret(password), anisette_.url(), std::nullopt, remember};
    // Unlike start, this runs the whole job with nobody answering questions, so it suits only
    // accounts with one team and no second factor. A failed sign-in is expected as a posted
    // message, not as an exception.
    fakes::run_with_deadline(rt_, corvane::jobs::job_sign_in(window_.worker(), std::move(job), {apple_.url_prefix()}),
                             kLimit);
    // Read only after the job has ended, so the list holds all it posted, in order.
    return window_.drain();
  }
};

// std::get throws if the message is of another kind, so a wrong first message fails the test.
std::string log_of(const corvane::worker::WorkerMessage& m) {
  return std::get<corvane::worker::WorkerMessage::Log>(m.kind).text;
}

}  // namespace

TEST_F(SignInJobTest, TellsWhoSignsInThenStoresOrRemovesThePasswordOnlyAfterSuccess) {
  // Stands before the first keychain call, so a run without the test service stores and removes
  // nothing.
  SKIP_WITHOUT_TEST_SECRET_SERVICE();
  sign_up();
  struct Case {
    const char* what;
    const char* password;
    bool remember;
    bool succeeds;
    // Empty means that no password may be left. In the failing case "older" must survive although
    // remember is set, because the new password was never accepted.
    std::optional<std::string> stored_after;  // the keychain held "older" before
  };
  const Case cases[] = {
      {"remembered", kPassword, true, true, kPassword},
      {"not remembered", kPassword, false, true, std::nullopt},
      {"wrong password", "wrong", true, false, "older"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stored anew for each case, since the one before may have replaced or removed it: after "not
    // remembered" there is no entry left.
    signing::keychain_store_password(kUser, "older");
    const auto posted = sign_in(c.password, c.remember);
    // An ASSERT, because the lines below index both messages.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(log_of(posted[0]), std::string("Signing in as ") + kUser + "\u2026");
    const auto& result = std::get<corvane::worker::WorkerMessage::SignedIn>(posted[1].kind).result;
    if (c.succeeds) {
      // The streamed text is evaluated only if the check fails. On success the result holds no
      // Failure, and std::get would throw.
      ASSERT_TRUE(std::holds_alternative<corvane::worker::SignedInAccount>(result))
          << std::get<corvane::worker::Failure>(result).text;
      EXPECT_EQ(std::get<corvane::worker::SignedInAccount>(result).apple_id, kUser);
    } else {
      ASSERT_TRUE(std::holds_alternative<corvane::worker::Failure>(result));
      EXPECT_TRUE(std::get<corvane::worker::Failure>(result).text.starts_with("Apple ID login failed: "))
          << std::get<corvane::worker::Failure>(result).text;
    }
    EXPECT_EQ(corvane::testing::text_of(signing::keychain_read_password(kUser)), c.stored_after);
  }
}
