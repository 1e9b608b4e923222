/*
 * Checks how background jobs reach the window through a Worker. Messages go into a queue that the
 * harness drains in the window's place, while questions travel on a channel of their own and carry
 * a one-shot reply. Both wake the window by asking for a repaint, which the harness counts.
 * Closing the harness stands for the window going away, after which posts are dropped quietly but
 * a question reports that it was not sent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "corvane/worker/worker.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/worker_harness.hpp"

using namespace corvane::worker;
using corvane::testing::WorkerHarness;
namespace async = platform::async;

namespace {

// std::get throws on any other kind of message, so a wrong kind fails the test instead of giving a
// wrong text.
std::string log_text(const WorkerMessage& message) { return std::get<WorkerMessage::Log>(message.kind).text; }

}  // namespace

TEST(Worker, PostQueuesInOrderAndAsksForARepaintEachTime) {
  WorkerHarness window;
  const Worker job = window.worker();
  job.post(WorkerMessage{WorkerMessage::Log{"one"}});
  job.post(WorkerMessage{WorkerMessage::CorvaneUpdate{"1.2.0", "https://example.org/corvane"}});
  job.post(WorkerMessage{WorkerMessage::SignedIn{Failure{"Apple ID login failed: no"}}});

  EXPECT_EQ(window.gui->repaints, 3);
  auto posted = window.drain();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(log_text(posted[0]), "one");
  const auto& update = std::get<WorkerMessage::CorvaneUpdate>(posted[1].kind);
  EXPECT_EQ(update.version, "1.2.0");
  EXPECT_EQ(update.page, "https://example.org/corvane");
  const auto& signed_in = std::get<WorkerMessage::SignedIn>(posted[2].kind);
  EXPECT_EQ(std::get<Failure>(signed_in.result).text, "Apple ID login failed: no");
}

TEST(Worker, PostAfterTheWindowIsGoneIsDroppedAndStillAsksForARepaint) {
  WorkerHarness window;
  const Worker job = window.worker();
  window.close();
  EXPECT_NO_THROW(job.post(WorkerMessage{WorkerMessage::Log{"lost"}}));
  EXPECT_NO_THROW(job.progress("UDID", "Downloading Halvex", 0.1f));
  // One request for each call, although neither message can be read any more.
  EXPECT_EQ(window.gui->repaints, 2);
}

TEST(Worker, ProgressCopiesItsTextsAndPassesAnyFractionUnchanged) {
  WorkerHarness window;
  const float fractions[] = {0.35f, -0.5f, 1.5f, std::numeric_limits<float>::quiet_NaN()};
  {
    // These strings are overwritten and then destroyed before the queue is drained, so a message
    // that only pointed at them would not show the expected texts.
    std::string udid = "00008030-000A";
    std::string step = "Signing and installing";
    for (float f : fractions) window.worker().progress(udid, step, f);
    udid.assign("changed");
    step.assign("changed");
  }
  auto posted = window.drain();
  ASSERT_EQ(posted.size(), std::size(fractions));
  for (std::size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& progress = std::get<WorkerMessage::Progress>(posted[i].kind);
    EXPECT_EQ(progress.device_id, "00008030-000A");
    EXPECT_EQ(progress.step, "Signing and installing");
    // NaN is unequal even to itself, so EXPECT_EQ would fail on a value passed on correctly.
    if (std::isnan(fractions[i])) {
      EXPECT_TRUE(std::isnan(progress.fraction));
    } else {
      EXPECT_EQ(progress.fraction, fractions[i]);
    }
  }
}

TEST(Worker, JobsPostingAtOnceEachKeepTheirOwnOrder) {
  async::Runtime runtime(4, 1);
  WorkerHarness window(&runtime);
  constexpr int kJobs = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int j = 0; j < kJobs; ++j) {
    // Each job owns its clone, as spawned jobs do.
    threads.emplace_back([job = window.worker(), j] {
      for (int i = 0; i < kEach; ++i) job.post(WorkerMessage{WorkerMessage::Log{std::to_string(j) + ":" + std::to_string(i)}});
    });
  }
  // Joining first means that all 800 posts are done before the queue is drained and the repaints
  // are counted.
  for (auto& t : threads) t.join();

  // next[j] is the number expected from job j. Jobs may interleave freely: "0:0", "2:0", "0:1"
  // passes, while "0:1" ahead of "0:0" fails.
  std::vector<int> next(kJobs, 0);
  for (const auto& message : window.drain()) {
    const std::string text = log_text(message);
    const int job = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(text, std::to_string(job) + ":" + std::to_string(next[job]));
    ++next[job];
  }
  // Catches messages lost at the end, which the loop cannot notice: without its last message a job
  // would stop at 199.
  EXPECT_EQ(next, std::vector<int>(kJobs, kEach));
  EXPECT_EQ(window.gui->repaints, kJobs * kEach);
  EXPECT_EQ(window.worker().runtime, &runtime);
}

TEST(Worker, APromptReplyDroppedUnansweredReadsAsNoAnswer) {
  async::Runtime runtime(1, 1);
  WorkerHarness window(&runtime);
  auto [reply, answer] = async::make_oneshot<std::optional<std::string>>();
  ASSERT_TRUE(window.worker().prompts.send(PromptRequest{PromptRequest::ChooseTeam{{{"T1", "Team"}}, std::move(reply)}}));
  // An idle window must wake for the question, not wait for its periodic frame.
  EXPECT_EQ(window.gui->repaints, 1);

  auto request = window.prompts->try_receive();
  ASSERT_TRUE(request);
  const auto& question = std::get<PromptRequest::ChooseTeam>(request->kind);
  ASSERT_EQ(question.teams.size(), 1u);
  EXPECT_EQ(question.teams[0].team_id, "T1");
  window.close();
  // The request owns the sending half of the reply, so destroying it is what ends the wait below.
  // `question` refers into the request and must not be used after this.
  request.reset();  // the window is torn down with the question open

  EXPECT_EQ(async::block_on(runtime, answer.receive()), std::nullopt);

  // With the window gone, a question cannot even be sent.
  auto [late, unused] = async::make_oneshot<TwoFactorAnswer>();
  EXPECT_FALSE(window.worker().prompts.send(PromptRequest{PromptRequest::TwoFactor{{}, std::move(late)}}));
  // Still the one repaint from the first question: unlike a post, a question that could not be
  // sent asks for none.
  EXPECT_EQ(window.gui->repaints, 1);
}
