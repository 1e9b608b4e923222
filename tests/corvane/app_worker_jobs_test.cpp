// The window's first jobs for real: spawned on a runtime, answering through the channels.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvane/app/app.hpp"
#include "corvane/jobs/jobs.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/app_harness.hpp"

using namespace corvane;

TEST(AppWorkerJobs, FirstJobsAnswerWithoutUsbmuxdOrReleaseServer) {
  corvane::testing::ConfigHome home;
  corvane::testing::ScopedEnv env;
  env.set("USBMUXD_SOCKET_ADDRESS", (home.tmp.path() / "no-usbmuxd").string());
  settings::Config config;
  config.update_url = "http://127.0.0.1:9/latest";  // the discard port: nobody answers
  corvane::testing::write_text(home.dir() / "config.json", config.to_json());

  platform::async::Runtime runtime(2, 1);
  auto gui = std::make_shared<corvane::testing::CountingGui>();
  app::AppServices services;
  services.runtime = &runtime;
  services.gui = gui;
  services.jobs = jobs::spawning_job_starter();
  services.keychain_read = [](std::string_view) -> std::optional<platform::crypto::SecretString> { return std::nullopt; };
  services.file_chooser = std::make_shared<corvane::testing::ScriptedFileChooser>();
  auto a = app::App::create(std::move(services));

  // The listing (an unreachable usbmuxd is no devices) and the release check (a failure)
  // each post once; the newer-Corvane check posts nothing on failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (gui->repaints < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  a->drain_messages();
  EXPECT_TRUE(a->devices.empty());
  EXPECT_FALSE(a->selected_device);
  ASSERT_TRUE(std::holds_alternative<app::ReleaseState::Failed>(a->release.kind));
  ASSERT_FALSE(a->activity_log.empty());
  EXPECT_TRUE(a->activity_log.back().starts_with("Tarnwick: ")) << a->activity_log.back();
}
