// The window's handling of what jobs post and ask: each message kind, the prompt queue and
// the answers sent back on the real one-shot replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/app/app.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/file_access.hpp"
#include "tests/support/secret_text.hpp"

using namespace corvane;
using app::PromptAnswer;
using corvane::testing::AppHarness;
using corvane::testing::test_account;
using corvane::testing::test_device;
using worker::Failure;
using worker::PromptRequest;
using worker::WorkerMessage;
namespace async = platform::async;
using ::testing::HasSubstr;

namespace {

WorkerMessage devices_message(std::vector<device::Device> list) { return WorkerMessage{WorkerMessage::Devices{list}}; }

// Keeps the order in which the checks were started, so comparing the result checks the order as
// well as the set.
std::vector<std::string> checked_udids(const corvane::testing::RecordingJobStarter& jobs) {
  std::vector<std::string> out;
  for (const auto& check : jobs.installed_checks) out.push_back(check.udid);
  return out;
}

class AppMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    h.create();
    // Drops whatever was recorded while the window was being created, so that each test counts
    // just the jobs its own messages start.
    h.jobs->clear();
  }
  AppHarness h;
};

}  // namespace

TEST_F(AppMessages, DeviceListsCheckNewDevicesAndMoveTheSelection) {
  settings::DeviceRecord record{"Jo's iPhone", "org.tarnwick.halvex.TEAM000001", 100, 200};
  h.app->config.devices["B"] = record;

  struct Step {
    const char* name;
    std::vector<std::string> listed;
    std::optional<std::string> select_before;
    std::vector<std::string> new_checks;
    std::optional<std::string> selected_after;
  };
  // The steps run in order on one window, and a device is new when it was not in the list just
  // before. In the third step A and C were both in the second list, so nothing is checked, and
  // since the selected B is gone, C is selected as the first listed. After the empty list A counts
  // as new again, although it was checked in the first step.
  const Step steps[] = {
      {"first list selects the first device", {"A", "B"}, std::nullopt, {"A", "B"}, "A"},
      {"known devices are not checked again; a kept selection stays", {"A", "B", "C"}, "B", {"C"}, "B"},
      {"the selected device went: the first is selected", {"C", "A"}, "B", {}, "C"},
      {"an empty list clears the selection", {}, "C", {}, std::nullopt},
      {"a device back after it went is new again", {"A"}, std::nullopt, {"A"}, "A"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    h.jobs->clear();
    // No value here leaves the selection as the previous step left it; it does not clear it.
    if (step.select_before) h.app->selected_device = step.select_before;
    std::vector<device::Device> list;
    for (const auto& udid : step.listed) list.push_back(test_device(udid));
    h.deliver(devices_message(list));
    EXPECT_EQ(checked_udids(*h.jobs), step.new_checks);
    EXPECT_EQ(h.app->selected_device, step.selected_after);
    ASSERT_EQ(h.app->devices.size(), step.listed.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(h.app->devices[i].udid, step.listed[i]);
  }
  // Device lists that arrive normally write nothing to the activity log.
  EXPECT_TRUE(h.app->activity_log.empty());
}

TEST_F(AppMessages, InstalledCheckCarriesTheRecordedBundleId) {
  h.app->config.devices["B"] = settings::DeviceRecord{"B", "org.tarnwick.halvex.TEAM000001", {}, {}};
  h.app->config.devices["C"] = settings::DeviceRecord{"C", std::nullopt, 1, 2};
  h.deliver(devices_message({test_device("A"), test_device("B"), test_device("C")}));
  ASSERT_EQ(h.jobs->installed_checks.size(), 3u);
  // A has no record and C has one without a bundle id; both are still checked, just without an id
  // to look for.
  EXPECT_EQ(h.jobs->installed_checks[0].bundle_id, std::nullopt);
  EXPECT_EQ(h.jobs->installed_checks[1].bundle_id, "org.tarnwick.halvex.TEAM000001");
  EXPECT_EQ(h.jobs->installed_checks[2].bundle_id, std::nullopt);
}

TEST_F(AppMessages, FailuresKeepWhatWasKnownAndAreLogged) {
  h.deliver(devices_message({test_device("A")}));
  // A failure travels in the same message as a list. It must not be treated as an empty list,
  // which would clear the devices and the selection.
  h.deliver(WorkerMessage{WorkerMessage::Devices{Failure{"listing devices: usbmuxd answered garbage"}}});
  EXPECT_EQ(h.app->devices.size(), 1u);
  EXPECT_EQ(h.app->selected_device, "A");

  h.deliver(WorkerMessage{WorkerMessage::HalvexRelease{Failure{"fetching: refused"}}});
  ASSERT_TRUE(std::holds_alternative<app::ReleaseState::Failed>(h.app->release.kind));
  EXPECT_EQ(std::get<app::ReleaseState::Failed>(h.app->release.kind).text, "fetching: refused");

  h.deliver(WorkerMessage{WorkerMessage::HalvexRelease{settings::Release{"0.12.0", "https://x/h.ipa", "ab", 5, ""}}});
  ASSERT_TRUE(std::holds_alternative<app::ReleaseState::Ready>(h.app->release.kind));
  EXPECT_EQ(std::get<app::ReleaseState::Ready>(h.app->release.kind).release.version, "0.12.0");

  h.deliver(WorkerMessage{WorkerMessage::Log{""}});
  h.deliver(WorkerMessage{WorkerMessage::CorvaneUpdate{"0.2.0", "https://tarnwick.org/corvane"}});
  ASSERT_TRUE(h.app->corvane_update);
  EXPECT_EQ(h.app->corvane_update->version, "0.2.0");
  EXPECT_EQ(h.app->corvane_update->page, "https://tarnwick.org/corvane");

  // Lines stand in the order of delivery. Failures get a prefix for their source, the text of a
  // Log message is taken as it is even when empty, and the release that arrived in between adds no
  // line.
  const std::deque<std::string> expected = {"devices: listing devices: usbmuxd answered garbage",
                                            "Tarnwick: fetching: refused", "",
                                            "Corvane 0.2.0 is out: https://tarnwick.org/corvane"};
  EXPECT_EQ(h.app->activity_log, expected);
}

TEST_F(AppMessages, InstalledAppReplacesTheEntry) {
  h.deliver(WorkerMessage{WorkerMessage::InstalledApp{"A", device::AppInstallation{"org.tarnwick.halvex", "0.11"}, true}});
  // No app is found this time. The entry is replaced as a whole, so the flag from the first
  // message must not survive.
  h.deliver(WorkerMessage{WorkerMessage::InstalledApp{"A", std::nullopt, false}});
  // The count is checked first because operator[] inserts a default entry when there is none, and
  // that could hide a missing one from the checks below.
  ASSERT_EQ(h.app->installed.count("A"), 1u);
  EXPECT_FALSE(h.app->installed["A"].app);
  EXPECT_FALSE(h.app->installed["A"].unique_id_missing);
}

TEST_F(AppMessages, SignedInLabelsTheTeamSavesItAndEmptiesThePassword) {
  struct Case {
    const char* name;
    std::optional<std::string> team_name;
    bool remember;
    const char* line;
    const char* password_after;
  };
  // A team without a name is shown as the word "team" before its id. The password is emptied only
  // when it is not to be remembered.
  const Case cases[] = {
      {"named team, password not remembered", "Jo Doe", false, "Signed in, team Jo Doe (TEAM000001)", ""},
      {"team without a name", std::nullopt, true, "Signed in, team team (TEAM000001)", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A harness for each case, so that the log holds just this case's line and the settings start
    // afresh.
    AppHarness fresh;
    fresh.create();
    fresh.app->config.remember_password = c.remember;
    fresh.app->password = corvane::testing::secret("secret");
    fresh.app->signing_in = true;
    fresh.deliver(WorkerMessage{WorkerMessage::SignedIn{test_account(c.team_name)}});
    EXPECT_FALSE(fresh.app->signing_in);
    ASSERT_TRUE(fresh.app->account);
    EXPECT_EQ(fresh.app->account->team.team_id, "TEAM000001");
    EXPECT_EQ(fresh.app->config.team_id, "TEAM000001");
    EXPECT_EQ(fresh.app->password.text(), c.password_after);
    EXPECT_EQ(fresh.app->activity_log, std::deque<std::string>{c.line});
    // The team id went to the file too.
    EXPECT_EQ(settings::Config::load().team_id, "TEAM000001");
  }
}

TEST_F(AppMessages, FailedSignInKeepsTheEarlierAccount) {
  h.deliver(WorkerMessage{WorkerMessage::SignedIn{test_account()}});
  for (bool remember : {false, true}) {
    SCOPED_TRACE(remember);
    h.app->config.remember_password = remember;
    // Set again in each pass, because the pass without remembering empties it.
    h.app->password = corvane::testing::secret("typed");
    h.app->signing_in = true;
    h.deliver(WorkerMessage{WorkerMessage::SignedIn{Failure{"signing in: Cancelled"}}});
    EXPECT_FALSE(h.app->signing_in);
    // The account from the earlier sign-in stays usable. The password follows the same rule as
    // after a success: it is kept only when it is to be remembered.
    EXPECT_TRUE(h.app->account);
    EXPECT_EQ(h.app->password.text(), remember ? "typed" : "");
    EXPECT_EQ(h.app->activity_log.back(), "Sign-in failed: signing in: Cancelled");
  }
}

TEST_F(AppMessages, ProgressSignedAndFinished) {
  h.deliver(devices_message({test_device("A"), test_device("B")}));
  // The list above started a check for both devices; clearing them makes the counts below cover
  // the finished installs alone.
  h.jobs->clear();

  // No job was set up beforehand: the progress message itself creates it.
  h.deliver(WorkerMessage{WorkerMessage::Progress{"A", "Downloading Halvex", 0.2f}});
  ASSERT_TRUE(h.app->job);
  EXPECT_EQ(h.app->job->step, "Downloading Halvex");

  const settings::DeviceRecord record{"A's iPhone", "org.tarnwick.halvex.T", 1000, 2000};
  // The record goes to memory and to the file as soon as the device is signed, without waiting for
  // the install to finish.
  h.deliver(WorkerMessage{WorkerMessage::DeviceSigned{"A", record}});
  EXPECT_EQ(h.app->config.devices["A"], record);
  EXPECT_EQ(settings::Config::load().devices["A"], record);

  // A failed install also ends the job and starts a new check of the device. That check carries
  // the bundle id from the record stored just above, because signing came before the failure.
  h.deliver(WorkerMessage{WorkerMessage::InstallFinished{"A", Failure{"installing: no"}}});
  EXPECT_FALSE(h.app->job);
  ASSERT_TRUE(h.app->last_failure);
  EXPECT_EQ(h.app->last_failure->device_id, "A");
  EXPECT_EQ(h.app->last_failure->text, "installing: no");
  EXPECT_TRUE(h.app->activity_log.empty());  // the job logged it
  ASSERT_EQ(h.jobs->installed_checks.size(), 1u);
  EXPECT_EQ(h.jobs->installed_checks[0].bundle_id, "org.tarnwick.halvex.T");

  // A success clears the failure that an earlier install left behind, logs its text and starts
  // another check.
  h.deliver(WorkerMessage{WorkerMessage::InstallFinished{"A", std::string("Halvex 0.12 is on A's iPhone")}});
  EXPECT_FALSE(h.app->last_failure);
  EXPECT_EQ(h.app->activity_log.back(), "Halvex 0.12 is on A's iPhone");
  EXPECT_EQ(h.jobs->installed_checks.size(), 2u);

  // A device no longer attached gets no check.
  h.deliver(WorkerMessage{WorkerMessage::InstallFinished{"gone", std::string("done")}});
  EXPECT_EQ(h.jobs->installed_checks.size(), 2u);
}

TEST(AppSaveFailure, IsLoggedAndTheChangeKeptInMemory) {
  AppHarness h;
  // A file where the configuration folder should be: the one save failure root cannot get
  // around.
  corvane::testing::write_text(h.home.tmp.path() / "Corvane", "not a folder");
  h.create();
  const settings::DeviceRecord record{"A", std::nullopt, 1, 2};
  // The message makes the window save its settings, and here that save fails. The record must
  // still be in memory, and the log line must name the path that stood in the way.
  h.deliver(WorkerMessage{WorkerMessage::DeviceSigned{"A", record}});
  EXPECT_EQ(h.app->config.devices["A"], record);
  ASSERT_EQ(h.app->activity_log.size(), 1u);
  const std::string& line = h.app->activity_log.front();
  EXPECT_TRUE(line.starts_with("couldn't save the settings: ")) << line;
  EXPECT_THAT(line, HasSubstr((h.home.tmp.path() / "Corvane").string()));
}

// Another Corvane recorded or renewed devices after this one loaded its settings: a save
// keeps the file's records signed later than the window's, and the window holds what the
// save wrote from then on.
TEST(AppSave, KeepsTheRecordsOfDevicesAnotherCorvaneRecorded) {
  AppHarness h;
  // C starts out with the values 1 and 100 in both the window and the file. After the window has
  // loaded them, the file gets 2 and 200 for C, and a new device B.
  settings::Config at_start;
  at_start.devices["C"] = settings::DeviceRecord{"C", std::nullopt, 1, 100};
  h.write_config(at_start);
  h.create();
  settings::Config other = at_start;
  other.devices["B"] = settings::DeviceRecord{"B", std::nullopt, 2, 200};
  other.devices["C"] = settings::DeviceRecord{"C", std::nullopt, 2, 200};
  h.write_config(other);

  const settings::DeviceRecord record{"A", std::nullopt, 3, 300};
  // Signing A makes the window save. A comes from the window, B exists only in the file, and C is
  // newer there. Writing just the window's own copy would lose B and put C back to its older
  // record.
  h.deliver(WorkerMessage{WorkerMessage::DeviceSigned{"A", record}});
  const settings::Config saved = settings::Config::load();
  EXPECT_EQ(saved.devices.at("A"), record);
  EXPECT_EQ(saved.devices.at("B"), other.devices.at("B"));
  EXPECT_EQ(saved.devices.at("C"), other.devices.at("C"));
  // The window takes over the merged result, so its next save starts from the same records as the
  // file.
  EXPECT_EQ(h.app->config.devices, saved.devices);
  EXPECT_TRUE(h.app->activity_log.empty());
}

// A settings file that could not be read at start gave the defaults, and the activity log
// says why; the first change moves it aside (the log says where) instead of writing over it.
TEST(AppSave, MovesAnUnreadableSettingsFileAsideAndSaysWhere) {
  AppHarness h;
  settings::Config before;
  before.apple_id = "jo@example.com";
  before.devices["A"] = settings::DeviceRecord{"A", "org.tarnwick.halvex", 1, 100};
  h.write_config(before);
  const std::filesystem::path file = h.home.dir() / "config.json";
  {
    corvane::testing::PermissionBitsApply bits;
    // Permission bits do not stop every user, root for one, from reading a file. Where they have
    // no effect the case cannot be set up, so the test is skipped.
    if (!bits.unreadable(file)) GTEST_SKIP() << "cannot make a file this thread cannot read";
    h.create();
    EXPECT_EQ(h.app->config, settings::Config{});
    h.app->config.auto_refresh = false;
    // This save is what moves the old file aside. Creating the window only read it and fell back
    // to the defaults.
    h.app->save_config();
  }
  const std::filesystem::path aside = h.home.dir() / "config.json.unreadable";
  // The first line comes from the start and the second from the save, so the cause is logged
  // before the move.
  EXPECT_EQ(std::vector<std::string>(h.app->activity_log.begin(), h.app->activity_log.end()),
            (std::vector<std::string>{
                "couldn't read the settings file (Permission denied), so the defaults are in use",
                "couldn't read the settings file (Permission denied), so it was moved to " + aside.string()}));
  ::chmod(aside.c_str(), 0600);
  // The moved file must still hold all the earlier settings, the account and the device record
  // included; it was made readable again just above for this check.
  EXPECT_EQ(settings::Config::from_json(corvane::testing::read_text(aside)), before);
  EXPECT_FALSE(settings::Config::load().auto_refresh);
}

// ---- Prompts ------------------------------------------------------------------------

namespace {

// The waiting end of a question. Holding it stands for a job that still wants the answer, and
// destroying it for a job that gave up.
struct TeamQuestion {
  async::Oneshot<std::optional<std::string>>::Receiver answer;
};

// Sends the question through the window's worker, as a job would. It is not shown until the window
// calls queue_prompts().
TeamQuestion ask_team(AppHarness& h, std::string team_id) {
  auto [reply, answer] = async::make_oneshot<std::optional<std::string>>();
  EXPECT_TRUE(h.app->worker.prompts.send(
      PromptRequest{PromptRequest::ChooseTeam{{{team_id, "Team " + team_id}}, std::move(reply)}}));
  return {std::move(answer)};
}

// Needs a current prompt that asks for a team; for another kind std::get throws.
std::string shown_team(const app::App& a) {
  return std::get<PromptRequest::ChooseTeam>(a.current_prompt->request.kind).teams.at(0).team_id;
}

}  // namespace

TEST_F(AppMessages, PromptsQueueAndShowOneAtATime) {
  auto first = ask_team(h, "T1");
  auto second = ask_team(h, "T2");
  // One call takes in both questions: the first is shown and the second stays in the queue.
  h.app->queue_prompts();
  ASSERT_TRUE(h.app->current_prompt);
  EXPECT_EQ(shown_team(*h.app), "T1");
  EXPECT_EQ(h.app->prompt_queue.size(), 1u);

  h.app->finish_prompt(std::nullopt);  // no decision yet: it stays
  // Queueing again while a prompt is open must not replace it with the next one.
  h.app->queue_prompts();
  EXPECT_EQ(shown_team(*h.app), "T1");

  h.app->finish_prompt(PromptAnswer{PromptAnswer::Team{"T1"}});
  EXPECT_FALSE(h.app->current_prompt);  // the next one only from the next frame
  // The outer optional says whether an answer has arrived, the inner one which team was chosen.
  EXPECT_EQ(first.answer.try_receive(), std::optional<std::optional<std::string>>("T1"));

  h.app->queue_prompts();
  EXPECT_EQ(shown_team(*h.app), "T2");
  h.app->finish_prompt(PromptAnswer{PromptAnswer::Team{std::nullopt}});
  // std::in_place makes the outer optional hold an empty inner one: the job was answered, and the
  // answer is no team. A plain nullopt would mean that nothing had arrived.
  EXPECT_EQ(second.answer.try_receive(), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
}

TEST_F(AppMessages, RevokePromptStartsWithAFlagPerCertificateAndAnswersTheSerials) {
  auto [reply, answer] = async::make_oneshot<std::optional<std::vector<std::string>>>();
  h.app->worker.prompts.send(PromptRequest{
      PromptRequest::RevokeCertificates{{{"S1", "one"}, {"S2", "two"}, {"S3", "three"}}, std::move(reply)}});
  h.app->queue_prompts();
  ASSERT_TRUE(h.app->current_prompt);
  // Every certificate starts unselected, so none is revoked unless the user picks it.
  EXPECT_EQ(h.app->current_prompt->selections, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(h.app->current_prompt->code, "");
  EXPECT_FALSE(h.app->current_prompt->chosen_team);
  // The answer names serials and not positions, so the job does not have to match flags against
  // its list.
  h.app->finish_prompt(PromptAnswer{PromptAnswer::Revoke{std::vector<std::string>{"S2"}}});
  auto got = answer.try_receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, std::vector<std::string>{"S2"});
}

TEST_F(AppMessages, AnAnswerOfAnotherKindClosesTheReplyWithoutAValue) {
  auto question = ask_team(h, "T1");
  h.app->queue_prompts();
  // The question was about a team, so this answer cannot be passed on. The prompt still closes and
  // the reply is dropped, which ends the job's wait with no value; the deadline below keeps a
  // reply left open from hanging the test.
  h.app->finish_prompt(PromptAnswer{PromptAnswer::TwoFactor{worker::TwoFactorAnswer{worker::TwoFactorAnswer::Cancel{}}}});
  EXPECT_FALSE(h.app->current_prompt);
  async::Runtime runtime(1, 1);
  EXPECT_FALSE(fakes::run_with_deadline(runtime, question.answer.receive()));
}

TEST_F(AppMessages, AnswerToAJobThatStoppedWaitingIsIgnored) {
  { auto question = ask_team(h, "T1"); }  // the job gave up
  h.app->queue_prompts();
  // The receiver is already gone, so the answer has nowhere to go. That must neither throw nor
  // keep the prompt on screen.
  EXPECT_NO_THROW(h.app->finish_prompt(PromptAnswer{PromptAnswer::Team{"T1"}}));
  EXPECT_FALSE(h.app->current_prompt);
}

TEST(AppClosing, AnOpenTwoFactorPromptReadsAsCancel) {
  AppHarness h;
  h.create();
  auto [reply, answer] = async::make_oneshot<worker::TwoFactorAnswer>();
  h.app->worker.prompts.send(PromptRequest{PromptRequest::TwoFactor{{}, std::move(reply)}});
  auto [queued_reply, queued_answer] = async::make_oneshot<worker::TwoFactorAnswer>();
  h.app->worker.prompts.send(PromptRequest{PromptRequest::TwoFactor{{}, std::move(queued_reply)}});
  // Of the two questions one becomes the current prompt and the other stays queued, so closing the
  // window has to release the replies in both places.
  h.app->queue_prompts();
  ASSERT_TRUE(h.app->current_prompt);

  // A copy of the worker outlives the window, as a running job's would. After the reset its sends
  // find no window at the other end: a prompt reports false, and a posted message is lost without
  // an error.
  const worker::Worker job = h.app->worker;  // a job still running
  h.app.reset();                             // the window closes
  // Both replies end without a value, which the asking side turns into Cancel; later
  // questions cannot be sent.
  async::Runtime runtime(1, 1);
  EXPECT_FALSE(fakes::run_with_deadline(runtime, answer.receive()));
  EXPECT_FALSE(fakes::run_with_deadline(runtime, queued_answer.receive()));
  auto [late_reply, late_answer] = async::make_oneshot<worker::TwoFactorAnswer>();
  EXPECT_FALSE(job.prompts.send(PromptRequest{PromptRequest::TwoFactor{{}, std::move(late_reply)}}));
  EXPECT_NO_THROW(job.post(WorkerMessage{WorkerMessage::Log{"lost"}}));
}

TEST(AppLog, TheThreeHundredAndFirstLineDropsTheFirst) {
  AppHarness h;
  h.create();
  // Goes through the window's own log method, which must keep the same limit of 300 as the append
  // function: of 301 lines, 2 to 301 remain.
  for (int i = 1; i <= 301; ++i) h.app->log("line " + std::to_string(i));
  ASSERT_EQ(h.app->activity_log.size(), 300u);
  EXPECT_EQ(h.app->activity_log.front(), "line 2");
  EXPECT_EQ(h.app->activity_log.back(), "line 301");
}
