// The window's two timers: device polling every 15 s and the renewal check every 600 s,
// both held while an install or renewal runs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/app/app.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/development_pki.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pkcs12_check.hpp"
#include "tests/support/secret_text.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::AppHarness;
using corvane::testing::test_account;
using corvane::testing::test_device;
using worker::WorkerMessage;

namespace {

class AppTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    h.create();
    answer_listing();  // the listing App::create started
    h.jobs->clear();
  }
  std::size_t listings() const { return h.jobs->device_listings.size(); }
  // What a device-list job posts when it ends: the devices attached already.
  void answer_listing() { h.deliver(WorkerMessage{WorkerMessage::Devices{h.app->devices}}); }

  // Attached devices with an expiry each (none: no record); Apple ID signed in.
  void attach(const std::vector<std::pair<std::string, std::optional<std::uint64_t>>>& devices) {
    std::vector<device::Device> list;
    for (const auto& [udid, expires] : devices) {
      list.push_back(test_device(udid, "Phone " + udid));
      if (expires) h.app->config.devices[udid] = settings::DeviceRecord{"Phone " + udid, std::nullopt, 1, *expires};
    }
    h.deliver(WorkerMessage{WorkerMessage::Devices{list}});
    h.app->account = test_account();
    h.jobs->clear();
  }
  std::vector<std::string> renewed() const {
    std::vector<std::string> out;
    for (const auto& install : h.jobs->installs) {
      EXPECT_TRUE(install.request.renew);
      out.push_back(install.device.udid);
    }
    return out;
  }
  void renewal_check() {
    h.clock->advance(600s);
    h.app->run_timers();
  }

  AppHarness h;
};

}  // namespace

TEST_F(AppTimers, DevicePollingEveryFifteenWholeSeconds) {
  h.clock->advance(14999ms);
  h.app->run_timers();
  EXPECT_EQ(listings(), 0u);
  h.clock->advance(1ms);
  h.app->run_timers();
  EXPECT_EQ(listings(), 1u);
  h.app->run_timers();
  EXPECT_EQ(listings(), 1u);  // the timer restarted
  answer_listing();
  h.clock->advance(15s);
  h.app->run_timers();
  EXPECT_EQ(listings(), 2u);
}

// A listing that hangs on usbmuxd holds the timer, however many intervals pass: only one
// is ever in flight, and the next starts at the first due frame after it ended.
TEST_F(AppTimers, NoListingStartsWhileOneIsStillRunning) {
  h.clock->advance(15s);
  h.app->run_timers();
  ASSERT_EQ(listings(), 1u);
  for (int frame = 0; frame < 40; ++frame) {
    h.clock->advance(15s);
    h.app->run_timers();
  }
  EXPECT_EQ(listings(), 1u);
  // Its failure ends it like any answer.
  h.deliver(WorkerMessage{WorkerMessage::Devices{worker::Failure{"asking usbmuxd for devices: usbmuxd stopped answering"}}});
  EXPECT_EQ(h.app->activity_log.back(), "devices: asking usbmuxd for devices: usbmuxd stopped answering");
  h.app->run_timers();
  EXPECT_EQ(listings(), 2u);
  h.app->run_timers();
  EXPECT_EQ(listings(), 2u);
}

TEST_F(AppTimers, AClockBehindTheTimerWaits) {
  h.clock->advance(-1h);
  h.app->run_timers();
  EXPECT_EQ(listings(), 0u);
  h.clock->advance(1h + 15s);
  h.app->run_timers();
  EXPECT_EQ(listings(), 1u);
}

TEST_F(AppTimers, LookAgainListsAtOnceAndRestartsTheTimer) {
  h.clock->advance(10s);
  h.app->refresh_devices();
  h.app->refresh_devices();
  EXPECT_EQ(listings(), 2u);
  answer_listing();
  answer_listing();
  h.clock->advance(14s);
  h.app->run_timers();
  EXPECT_EQ(listings(), 2u);
  h.clock->advance(1s);
  h.app->run_timers();
  EXPECT_EQ(listings(), 3u);
}

TEST_F(AppTimers, RenewalWindowEdge) {
  const std::uint64_t now = h.clock->wall_now;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expires;
    bool renewed;
  };
  const Case cases[] = {
      {"exactly two days away", now + 172'800, true},
      {"one second later", now + 172'801, false},
      {"ran out long ago", 5, true},
      {"no expiry recorded", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness fresh;
    fresh.create();
    std::vector<device::Device> list{test_device("A", "Jo's iPhone")};
    if (c.expires) fresh.app->config.devices["A"] = settings::DeviceRecord{"Jo's iPhone", std::nullopt, 1, *c.expires};
    fresh.deliver(WorkerMessage{WorkerMessage::Devices{list}});
    fresh.app->account = test_account();
    fresh.clock->advance(599s);
    fresh.app->run_timers();
    EXPECT_TRUE(fresh.jobs->installs.empty());  // not due before 600 s
    fresh.clock->advance(1s);
    fresh.app->run_timers();
    ASSERT_EQ(fresh.jobs->installs.size(), c.renewed ? 1u : 0u);
    if (!c.renewed) continue;
    EXPECT_TRUE(fresh.jobs->installs[0].request.renew);
    EXPECT_EQ(fresh.app->activity_log.back(), "Renewing Halvex's signature on Jo's iPhone");
    ASSERT_TRUE(fresh.app->job);
    EXPECT_EQ(fresh.app->job->step, "Starting");
  }
}

TEST_F(AppTimers, TwoDueDevicesAreRenewedOneCheckAtATime) {
  const std::uint64_t now = h.clock->wall_now;
  attach({{"none", std::nullopt}, {"A", now + 100}, {"B", now}});
  renewal_check();
  EXPECT_EQ(renewed(), std::vector<std::string>{"A"});

  // While the renewal runs nothing is polled or renewed, however long it takes.
  const std::size_t polled = listings();
  answer_listing();
  h.clock->advance(3600s);
  h.app->run_timers();
  EXPECT_EQ(renewed(), std::vector<std::string>{"A"});
  EXPECT_EQ(listings(), polled);

  h.app->config.devices["A"].expires_at = now + 7 * 86'400;
  h.deliver(WorkerMessage{WorkerMessage::InstallFinished{"A", std::string("Halvex is on Phone A")}});
  h.app->run_timers();  // both timers due again at once
  EXPECT_EQ(renewed(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(listings(), polled + 1);
}

TEST_F(AppTimers, ADeviceThatKeepsFailingDoesNotStarveTheNext) {
  const std::uint64_t now = h.clock->wall_now;
  attach({{"A", now}, {"B", now}});
  renewal_check();
  h.deliver(WorkerMessage{WorkerMessage::InstallFinished{"A", worker::Failure{"renewing: no"}}});
  renewal_check();
  h.deliver(WorkerMessage{WorkerMessage::InstallFinished{"B", worker::Failure{"renewing: no"}}});
  // Both failed since their last success: the first in the list again.
  renewal_check();
  h.deliver(WorkerMessage{WorkerMessage::InstallFinished{"A", std::string("renewed")}});
  // A succeeded: it is first in line once more.
  renewal_check();
  EXPECT_EQ(renewed(), (std::vector<std::string>{"A", "B", "A", "A"}));
}

TEST_F(AppTimers, AutoRefreshOffRenewsNothingButKeepsPolling) {
  attach({{"A", 0}});
  h.app->config.auto_refresh = false;
  renewal_check();
  EXPECT_TRUE(h.jobs->installs.empty());
  EXPECT_EQ(listings(), 1u);
}

TEST_F(AppTimers, AMissingSigningSourceSkipsSilently) {
  attach({{"A", 0}});
  struct Case {
    const char* name;
    std::function<void(app::App&)> set_up;
  };
  const Case cases[] = {
      {"Apple ID mode, not signed in", [](app::App& a) { a.account.reset(); }},
      {"certificate mode without a .p12",
       [](app::App& a) { a.config.signing = settings::SigningMode::Certificate; }},
      {"certificate mode without a profile",
       [](app::App& a) {
         a.config.signing = settings::SigningMode::Certificate;
         a.config.p12_path = "/x/dev.p12";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up(*h.app);
    h.app->activity_log.clear();
    renewal_check();
    EXPECT_TRUE(h.jobs->installs.empty());
    EXPECT_TRUE(h.app->activity_log.empty());
    EXPECT_FALSE(h.app->job);
  }
}

TEST_F(AppTimers, WithoutTheP12PasswordAfterARestartTheRenewalSaysSoOnceAndWaits) {
  const auto& pki = corvane::testing::development_pki();
  const auto folder = h.home.dir();
  const auto locked = folder / "locked.p12";
  const auto open = folder / "open.p12";
  corvane::testing::write_bytes(locked, corvane::testing::make_p12(&pki.developer.key, pki.developer.certificate, {},
                                                                  "p12 secret"));
  corvane::testing::write_bytes(open, corvane::testing::make_p12(&pki.developer.key, pki.developer.certificate, {}, ""));
  attach({{"A", 0}});
  // The settings as a restart finds them: certificate mode, both files, no password.
  h.app->config.signing = settings::SigningMode::Certificate;
  h.app->config.p12_path = locked;
  h.app->config.profile_path = folder / "dev.mobileprovision";
  h.app->activity_log.clear();

  for (int check = 0; check < 3; ++check) renewal_check();
  EXPECT_TRUE(h.jobs->installs.empty());
  EXPECT_FALSE(h.app->job);
  EXPECT_EQ(std::vector<std::string>(h.app->activity_log.begin(), h.app->activity_log.end()),
            std::vector<std::string>{"Not renewing Halvex's signature on Phone A: type the .p12 password in "
                                     "Settings (Corvane doesn't keep it)"});

  // Typed in the sheet, the next check renews with it.
  h.app->p12_password = corvane::testing::secret("p12 secret");
  renewal_check();
  ASSERT_EQ(renewed(), std::vector<std::string>{"A"});
  const auto& credentials =
      std::get<signing::SigningCredentials::Certificate>(h.jobs->installs[0].request.credentials.kind);
  EXPECT_EQ(credentials.p12_password.text(), "p12 secret");

  // A .p12 made without a password needs none typed.
  AppHarness restarted;
  restarted.create();
  restarted.deliver(WorkerMessage{WorkerMessage::Devices{std::vector<device::Device>{test_device("A", "Phone A")}}});
  restarted.app->config.devices["A"] = settings::DeviceRecord{"Phone A", std::nullopt, 1, 0};
  restarted.app->config.signing = settings::SigningMode::Certificate;
  restarted.app->config.p12_path = open;
  restarted.app->config.profile_path = folder / "dev.mobileprovision";
  restarted.jobs->clear();
  restarted.clock->advance(600s);
  restarted.app->run_timers();
  EXPECT_EQ(restarted.jobs->installs.size(), 1u);
}

// Another Corvane on the same settings may have renewed a device that this one still holds
// as due: before renewing, the device's record is read from the file, and a later-signed
// record there that is not due holds the renewal back (and is held from then on).
TEST_F(AppTimers, ARenewalDueInMemoryWaitsWhileTheFileShowsTheDeviceRenewed) {
  const std::uint64_t now = h.clock->wall_now;
  const std::uint64_t week = 7 * 86'400;
  struct Case {
    const char* name;
    std::optional<settings::DeviceRecord> on_file;
    bool renewed;
  };
  const Case cases[] = {
      {"no record on file", std::nullopt, true},
      {"renewed there, not due", settings::DeviceRecord{"Phone A", "b", now - 60, now + week}, false},
      {"renewed there, due again", settings::DeviceRecord{"Phone A", "b", now - 60, now + 100}, true},
      {"older there, not due", settings::DeviceRecord{"Phone A", "b", 0, now + week}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness fresh;
    fresh.create();
    fresh.deliver(WorkerMessage{WorkerMessage::Devices{std::vector<device::Device>{test_device("A", "Phone A")}}});
    const settings::DeviceRecord held{"Phone A", "b", 1, now + 100};
    fresh.app->config.devices["A"] = held;
    fresh.app->account = test_account();
    if (c.on_file) {
      settings::Config other;
      other.devices["A"] = *c.on_file;
      fresh.write_config(other);
    }
    fresh.clock->advance(600s);
    fresh.app->run_timers();
    EXPECT_EQ(fresh.jobs->installs.size(), c.renewed ? 1u : 0u);
    EXPECT_EQ(fresh.app->job.has_value(), c.renewed);
    const bool file_is_newer = c.on_file && c.on_file->last_signed > held.last_signed;
    EXPECT_EQ(fresh.app->config.devices.at("A"), file_is_newer ? *c.on_file : held);
  }
}
