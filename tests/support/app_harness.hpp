#pragma once
// The window's state under test: a JobStarter that records the jobs it is asked to start,
// clocks the test sets, a keychain the test fills, a file chooser that gives the answers
// the test lines up, and real channels.
//
//   AppHarness h;                           // temporary XDG_CONFIG_HOME, nothing created yet
//   h.create();                             // App::create: the three first jobs are recorded
//   h.post(WorkerMessage{WorkerMessage::Log{"hi"}});
//   h.app->drain_messages();
//   h.clock->advance(std::chrono::seconds(15)); h.app->run_timers();
//   h.chooser->answers.push_back(app::Chosen{"/home/jo/dev.p12"});
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambrel/dev/developer_session.hpp"
#include "corvane/app/app.hpp"
#include "tests/fakes/fixed_anisette_provider.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/worker_harness.hpp"
#include "tests/support/secret_text.hpp"

namespace corvane::testing {

class RecordingJobStarter : public jobs::JobStarter {
 public:
  struct InstalledCheck {
    std::string udid;
    std::optional<std::string> bundle_id;
  };
  struct Install {
    device::Device device;
    signing::InstallRequest request;
  };

  void list_devices(const worker::Worker&, settings::Config config) override {
    started.push_back("list_devices");
    device_listings.push_back(std::move(config));
  }
  void check_installed_app(const worker::Worker&, device::Device device, std::optional<std::string> bundle_id) override {
    started.push_back("check_installed_app");
    installed_checks.push_back({device.udid, std::move(bundle_id)});
  }
  void fetch_halvex_release(const worker::Worker&, std::string update_url) override {
    started.push_back("fetch_halvex_release");
    release_urls.push_back(std::move(update_url));
  }
  void check_corvane_update(const worker::Worker&, std::string update_url) override {
    started.push_back("check_corvane_update");
    update_urls.push_back(std::move(update_url));
  }
  void sign_in(const worker::Worker&, jobs::SignInJob job) override {
    started.push_back("sign_in");
    sign_ins.push_back(std::move(job));
  }
  void install(const worker::Worker&, device::Device device, signing::InstallRequest request) override {
    started.push_back("install");
    installs.push_back({std::move(device), std::move(request)});
  }

  void clear() { *this = RecordingJobStarter(); }

  std::vector<std::string> started;  // job names in the order started
  std::vector<settings::Config> device_listings;
  std::vector<InstalledCheck> installed_checks;
  std::vector<std::string> release_urls;
  std::vector<std::string> update_urls;
  std::vector<jobs::SignInJob> sign_ins;
  std::vector<Install> installs;
};

class FakeClock : public app::Clock {
 public:
  std::chrono::steady_clock::time_point mono() const override { return mono_now; }
  std::uint64_t wall() const override { return wall_now; }
  void advance(std::chrono::steady_clock::duration d) { mono_now += d; }

  std::chrono::steady_clock::time_point mono_now{std::chrono::hours(1000)};
  std::uint64_t wall_now = 1'800'000'000;
};

// A device as a listing gives it (no provider: no test here talks to it).
inline device::Device test_device(std::string udid, std::string name = "iPhone") {
  return device::Device{std::move(udid), std::move(name), "17.4", 0x1234, nullptr};
}

// A signed-in account whose session is never used.
inline worker::SignedInAccount test_account(std::optional<std::string> team_name = "Jo Doe",
                                             std::string team_id = "TEAM000001") {
  return worker::SignedInAccount{
      "jo@example.com", ambrel::dev::DeveloperTeam{std::move(team_name), std::move(team_id), std::nullopt, std::nullopt},
      ambrel::dev::DeveloperSession("token", "adsid", nullptr, fakes::fixed_anisette_holder())};
}

// Answers each choose() with the next scripted answer (a cancel once they run out) and
// records the filters it was asked with.
class ScriptedFileChooser : public app::FileChooser {
 public:
  app::ChooserResult choose(const app::FileFilter& filter) override {
    asked.push_back(filter);
    if (answers.empty()) return app::Cancelled{};
    app::ChooserResult answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  std::deque<app::ChooserResult> answers;
  std::vector<app::FileFilter> asked;
};

struct AppHarness {
  // Writes the settings file App::create will load.
  void write_config(const settings::Config& config) { write_text(home.dir() / "config.json", config.to_json()); }

  void create() {
    app::AppServices services;
    services.gui = gui;
    services.jobs = jobs;
    services.clock = clock;
    services.runtime = runtime;
    services.keychain_read = [this](std::string_view apple_id) -> std::optional<platform::crypto::SecretString> {
      keychain_reads.emplace_back(apple_id);
      auto it = keychain.find(std::string(apple_id));
      if (it == keychain.end()) return std::nullopt;
      return secret(it->second);
    };
    if (!desktop_keychain_removal) {
      // Like the desktop keychain: removing an entry that is not there fails, and only
      // the process log would hear of it.
      services.keychain_remove = [this](std::string_view apple_id) {
        keychain_removals.emplace_back(apple_id);
        keychain.erase(std::string(apple_id));
      };
    }
    services.file_chooser = chooser;
    app = app::App::create(std::move(services));
  }

  void post(worker::WorkerMessage message) { app->worker.post(std::move(message)); }
  // Posts and handles one message.
  void deliver(worker::WorkerMessage message) {
    post(std::move(message));
    app->drain_messages();
  }

  ConfigHome home;
  std::shared_ptr<CountingGui> gui = std::make_shared<CountingGui>();
  std::shared_ptr<RecordingJobStarter> jobs = std::make_shared<RecordingJobStarter>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::map<std::string, std::string> keychain;
  std::vector<std::string> keychain_reads;
  std::vector<std::string> keychain_removals;
  bool desktop_keychain_removal = false;  // set before create(): Sign out reaches the real keychain
  platform::async::Runtime* runtime = nullptr;  // set before create(): where the worker spawns (a job's helpers)
  std::shared_ptr<ScriptedFileChooser> chooser = std::make_shared<ScriptedFileChooser>();
  std::unique_ptr<app::App> app;
};

}  // namespace corvane::testing
