// The callbacks the install hands to the sideload pipeline: the revocation prompt and its
// rows, the team slot its selector reads, and the progress callbacks' raw fractions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "corvane/signing/progress.hpp"
#include "corvane/signing/prompts.hpp"
#include "platform/async/runtime.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/worker_harness.hpp"

using namespace corvane::signing;
using ambrel::dev::DevelopmentCertificate;
using corvane::testing::chain_of_failure;
using corvane::testing::WorkerHarness;
using corvane::worker::PromptRequest;
namespace async = platform::async;

namespace {

DevelopmentCertificate certificate(std::optional<std::string> name, std::optional<std::string> serial,
                                   std::optional<std::string> machine) {
  DevelopmentCertificate c;
  c.name = std::move(name);
  c.serial_number = std::move(serial);
  c.machine_name = std::move(machine);
  return c;
}

using Serials = std::optional<std::vector<std::string>>;

}  // namespace

TEST(CertificateLabels, NameTheCertificateAndItsMachineOrSayWhatIsMissing) {
  const std::vector<DevelopmentCertificate> certificates{
      certificate("Apple Development: Ada", "7A1", "Ada's Mac"),
      certificate(std::nullopt, "7A2", "Corvane"),
      certificate("iOS Development", "7A3", std::nullopt),
      certificate(std::nullopt, std::nullopt, std::nullopt),
  };
  const auto rows = certificate_labels(certificates);
  ASSERT_EQ(rows.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"7A1", "Apple Development: Ada on Ada's Mac"},
      {"7A2", "certificate on Corvane"},
      {"7A3", "iOS Development on an unknown machine"},
      {"", "certificate on an unknown machine"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].serial_number, expected[i].first);
    EXPECT_EQ(rows[i].label, expected[i].second);
  }
}

class RevokePromptTest : public ::testing::Test {
 protected:
  // Runs one call of the prompt while `answer` plays the window's part on the request.
  template <class Answer>
  Serials ask(const RevokePrompt& prompt, std::vector<DevelopmentCertificate> offered, Answer answer) {
    auto future = async::spawn_future(rt_, prompt(std::move(offered)));
    auto request = fakes::run_with_deadline(rt_, window_.prompts->receive());
    if (!request) throw std::runtime_error("no prompt arrived");
    answer(std::get<PromptRequest::RevokeCertificates>(request->kind));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no answer");
    return future.get();
  }

  async::Runtime rt_{2, 1};
  WorkerHarness window_;
};

TEST_F(RevokePromptTest, AnswersWhatTheWindowSaysAndNoneWhenTheReplyIsDropped) {
  const RevokePrompt prompt(window_.worker().prompts);
  const std::vector<DevelopmentCertificate> offered{certificate("A", "1", "M"), certificate("B", "2", std::nullopt)};
  std::vector<PromptRequest::CertificateRow> rows;
  EXPECT_EQ(ask(prompt, offered,
                [&](PromptRequest::RevokeCertificates& r) {
                  rows = r.certificates;
                  r.reply.send(std::vector<std::string>{"2"});
                }),
            Serials(std::vector<std::string>{"2"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].label, "B on an unknown machine");

  // Every call asks again, the same way.
  EXPECT_EQ(ask(prompt, offered, [](PromptRequest::RevokeCertificates& r) { r.reply.send(std::nullopt); }), std::nullopt);
  EXPECT_EQ(ask(prompt, offered,
                [](PromptRequest::RevokeCertificates& r) {
                  auto dropped = std::move(r.reply);
                }),
            std::nullopt);
}

TEST_F(RevokePromptTest, FailsWithCorvaneClosedOnceTheWindowIsGone) {
  const RevokePrompt prompt(window_.worker().prompts);
  window_.close();
  EXPECT_EQ(chain_of_failure([&] { fakes::run_with_deadline(rt_, prompt({certificate("A", "1", "M")})); }),
            "Corvane closed");
}

TEST(SelectedTeam, TheSelectorAnswersTheSlotWhateverTeamsItIsOffered) {
  // Nothing is stored in a fresh process (a threadsafe death test runs in a new one, while
  // the tests before this one in this process may have stored a team).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(selected_team_id({}) == std::nullopt ? 0 : 1), ::testing::ExitedWithCode(0), "");
  store_selected_team("ABCDE12345");
  const ambrel::dev::DeveloperTeam offered[] = {{"Other", "OTHER12345", std::nullopt, std::nullopt}};
  EXPECT_EQ(selected_team_id(offered), "ABCDE12345");
  store_selected_team("FGHIJ67890");
  EXPECT_EQ(selected_team_id({}), "FGHIJ67890");
}

TEST(InstallProgressSink, SendsHalfPercentStepsAboveOneHalfAndNothingOnceClosed) {
  struct Case {
    std::uint64_t percent;
    float raw;  // q / 200 + 0.5 in 32-bit floats, worked out apart
  };
  // The upload's start, half of it, ⌊69.93⌋ of 0.999 of it, its end, 10 and 60 percent
  // installed (⌊73⌋, ⌊88⌋), all installed, and a device that reports more than 100.
  const Case cases[] = {
      {0, 0.5f},           {35, 0x1.59999ap-1f}, {69, 0x1.b0a3d8p-1f}, {70, 0x1.b33334p-1f},
      {73, 0x1.bae148p-1f}, {88, 0x1.e147aep-1f}, {100, 1.0f},          {130, 0x1.266666p+0f},
  };
  auto [sender, receiver] = async::make_unbounded_channel<float>();
  const InstallProgressSink sink(sender);
  for (const auto& c : cases) sink(c.percent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(receiver.try_receive(), c.raw);
  }
  {
    auto window_gone = std::move(receiver);
  }
  EXPECT_NO_THROW(sink(35));
}

TEST(SigningProgressReport, SendsTheFractionUnchangedAndKeepsNoSender) {
  async::Runtime rt(2, 1);
  auto [sender, receiver] = async::make_unbounded_channel<float>();
  std::vector<Task<void>> reports;
  for (float f : {0.1f, 0.5f, 1.5f}) reports.push_back(signing_progress_report(sender, f));
  {
    auto gone = std::move(sender);
  }
  // Sent before any report is awaited, and the channel closes with reports still unawaited.
  std::vector<float> seen;
  while (auto f = fakes::run_with_deadline(rt, receiver.receive())) seen.push_back(*f);
  for (auto& report : reports) fakes::run_with_deadline(rt, std::move(report));
  EXPECT_EQ(seen, (std::vector<float>{0.1f, 0.5f, 1.5f}));
}

TEST(ProgressForwarder, PostsEachClampedFractionScaledIntoTheSigningRangeUntilClosed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float raw;
    float posted;  // 0.35 + 0.65 x in 32-bit floats, product rounded first (worked out apart)
  };
  const Case cases[] = {
      {0.0f, 0x1.666666p-2f}, {0.1f, 0x1.a8f5c2p-2f}, {0.3f, 0x1.170a3ep-1f},  {0.5f, 0x1.599998p-1f},
      {0.85f, 0x1.ce147cp-1f}, {1.0f, 1.0f},         {1.7f, 1.0f},           {-0.2f, 0x1.666666p-2f},
      {nan, nan},
  };
  async::Runtime rt(2, 1);
  WorkerHarness window;
  auto [sender, receiver] = async::make_unbounded_channel<float>();
  for (const auto& c : cases) sender.send(c.raw);
  {
    // The forwarder ends only once every sender is gone: the flow's own and its clones.
    corvane::worker::ProgressSender gone = std::move(sender);
  }
  fakes::run_with_deadline(rt, job_forward_progress(window.worker(), "UDID-1", std::move(receiver)));
  auto posted = window.drain();
  ASSERT_EQ(posted.size(), std::size(cases));
  for (std::size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(cases[i].raw);
    const auto& progress = std::get<corvane::worker::WorkerMessage::Progress>(posted[i].kind);
    EXPECT_EQ(progress.device_id, "UDID-1");
    EXPECT_EQ(progress.step, "Signing and installing");
    if (std::isnan(cases[i].posted)) {
      EXPECT_TRUE(std::isnan(progress.fraction));
    } else {
      EXPECT_EQ(progress.fraction, cases[i].posted);
    }
  }
}
