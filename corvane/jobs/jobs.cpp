/*
 * Runs the window's background work as coroutines and turns each outcome into messages posted back
 * through the Worker. The jobs share one shape: the awaited call sits in a try block, a catch
 * block turns the exception into a Failure, and the result is posted afterwards. The starter class
 * near the end spawns them, copying the Worker and moving the other arguments in, so no job
 * parameter refers to a variable of the caller, which may be gone by the time the job runs.
 */
#include "corvane/jobs/jobs.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ambrel/report.hpp"
#include "corvane/signing/keychain_password.hpp"
#include "corvane/signing/sign_and_install.hpp"
#include "corvane/signing/sign_in.hpp"
#include "platform/async/runtime.hpp"
#include "platform/crypto/secret.hpp"
#include "corvane/settings/unique_ids.hpp"
#include "corvane/update/newer_corvane.hpp"
#include "corvane/update/release.hpp"
#include "platform/log/log.hpp"

namespace corvane::jobs {

// The jobs speak the worker's messages.
using namespace worker;

namespace {

constexpr std::string_view kWorkerLogTarget = "corvane::worker";

// The failure being handled, as the window shows it: every context of the report
// chain. Call only inside a catch block.
Failure current_failure() { return Failure{ambrel::Report::current().chain()}; }

}  // namespace

Task<void> job_list_devices(Worker worker, settings::Config config) {
  (void)config;
  // Holds an empty Failure only until the try block ends: either the await or the catch block
  // overwrites it before the post.
  Outcome<std::vector<device::Device>> result = Failure{};
  try {
    result = co_await device::list_connected_devices();
  } catch (...) {
    result = current_failure();
  }
  worker.post(WorkerMessage{WorkerMessage::Devices{std::move(result)}});
}

Task<void> job_check_installed_app(Worker worker, device::Device device, std::optional<std::string> bundle_id) {
  // Read before the device is asked, on this thread: the answer must describe the file
  // as it was when the check began.
  const bool unique_id_missing = !settings::unique_id_for_ecid(device.ecid).has_value();
  // The outer optional says whether the lookup answered, the inner one whether it found an app. An
  // answer of "not installed" is therefore a filled outer optional around an empty inner one, and
  // it is posted like any other answer.
  std::optional<std::optional<device::AppInstallation>> app;
  std::optional<Failure> failure;
  try {
    app = co_await device::lookup_installed_halvex(device, std::move(bundle_id));
  } catch (...) {
    failure = current_failure();
  }
  // No InstalledApp goes out here, because an empty one would claim that the app is absent when
  // nothing is known.
  if (failure) {
    worker.post(WorkerMessage{WorkerMessage::Log{device.name + ": " + failure->text}});
    co_return;
  }
  worker.post(WorkerMessage{WorkerMessage::InstalledApp{device.udid, std::move(*app), unique_id_missing}});
}

Task<void> job_fetch_halvex_release(Worker worker, std::string update_url) {
  Outcome<settings::Release> result = Failure{};
  try {
    result = co_await update::fetch_halvex_release(std::move(update_url));
  } catch (...) {
    result = current_failure();
  }
  worker.post(WorkerMessage{WorkerMessage::HalvexRelease{std::move(result)}});
}

Task<void> job_check_corvane_update(Worker worker, std::string update_url) {
  std::optional<update::NewerCorvane> newer;
  try {
    newer = co_await update::check_for_newer_corvane(std::move(update_url));
  } catch (...) {
    // A server without the check, or offline, is nothing the user must hear about.
    LOG_DEBUG(kWorkerLogTarget, "checking for a newer Corvane: {}", current_failure().text);
    co_return;
  }
  // Nothing is posted when the check finds no newer version, so to the window that looks the same
  // as a check that failed.
  if (newer) worker.post(WorkerMessage{WorkerMessage::CorvaneUpdate{std::move(newer->version), std::move(newer->page)}});
}

Task<void> job_sign_in(Worker worker, SignInJob job, signing::SignInOptions options) {
  worker.post(WorkerMessage{WorkerMessage::Log{fmt::format("Signing in as {}\u2026", job.apple_id)}});
  std::optional<worker::SignedInAccount> account;
  std::optional<Failure> failure;
  // The sign-in gets a clone of the password, and apple_id is not moved, because both are needed
  // again for the keychain step. team_id and anisette_url have no later use.
  try {
    // Named before it is awaited (GCC 12: see platform/async/task.hpp).
    Task<worker::SignedInAccount> signing_in = signing::sign_in_with_apple_id(
        job.apple_id, job.password.clone(), std::move(job.team_id), std::move(job.anisette_url), worker,
        std::move(options));
    account = co_await std::move(signing_in);
  } catch (...) {
    failure = current_failure();
  }
  // account is empty only if the catch block ran, so failure holds a value here.
  if (!account) {
    worker.post(WorkerMessage{WorkerMessage::SignedIn{std::move(*failure)}});
    co_return;
  }
  // Only after a sign-in that worked: a wrong password is never remembered, and a failed
  // one leaves what was stored alone.
  std::optional<platform::crypto::SecretString> kept;
  if (job.remember_password) kept = std::move(job.password);
  // With remember_password off the password is still in the job at this point; it is cleared now
  // rather than held while the keychain is awaited.
  job.password.clear();
  // The closure owns the Apple ID and the password, so the text passed to the keychain call stays
  // valid while it runs. An empty kept becomes nullopt, which removes any stored password.
  auto keep = [apple_id = std::move(job.apple_id), kept = std::move(kept)] {
    signing::keychain_store_password(apple_id, kept ? std::optional(kept->text()) : std::nullopt);
  };
  try {
    co_await platform::async::run_blocking(std::move(keep));
  } catch (...) {
    // A keychain failure is only logged: the account is valid without it, so SignedIn still
    // reports success below.
    LOG_WARN(kWorkerLogTarget, "system keychain: {}", current_failure().text);
  }
  worker.post(WorkerMessage{WorkerMessage::SignedIn{std::move(*account)}});
}

Task<void> job_install(Worker worker, device::Device device, signing::InstallRequest request) {
  // Copied first, because device is moved into the install and both messages below need these
  // values.
  const std::string udid = device.udid;
  const std::string name = device.name;
  Outcome<std::string> result = Failure{};
  try {
    result = co_await signing::sign_and_install(std::move(request), std::move(device), worker);
  } catch (...) {
    result = current_failure();
  }
  // The Log goes first: failure points into result, which the next post moves from.
  if (const auto* failure = std::get_if<Failure>(&result)) {
    worker.post(WorkerMessage{WorkerMessage::Log{name + ": " + failure->text}});
  }
  worker.post(WorkerMessage{WorkerMessage::InstallFinished{udid, std::move(result)}});
}

namespace {

// Keeps no state of its own; the runtime comes from the Worker given to each call.
class SpawningJobStarter final : public JobStarter {
 public:
  void list_devices(const Worker& worker, settings::Config config) override {
    worker.runtime->spawn(job_list_devices(worker, std::move(config)));
  }
  void check_installed_app(const Worker& worker, device::Device device,
                           std::optional<std::string> bundle_id) override {
    worker.runtime->spawn(job_check_installed_app(worker, std::move(device), std::move(bundle_id)));
  }
  void fetch_halvex_release(const Worker& worker, std::string update_url) override {
    worker.runtime->spawn(job_fetch_halvex_release(worker, std::move(update_url)));
  }
  void check_corvane_update(const Worker& worker, std::string update_url) override {
    worker.runtime->spawn(job_check_corvane_update(worker, std::move(update_url)));
  }
  // Leaves the sign-in options at their default; only a direct call of job_sign_in can pass
  // others.
  void sign_in(const Worker& worker, SignInJob job) override {
    worker.runtime->spawn(job_sign_in(worker, std::move(job)));
  }
  void install(const Worker& worker, device::Device device, signing::InstallRequest request) override {
    worker.runtime->spawn(job_install(worker, std::move(device), std::move(request)));
  }
};

}  // namespace

std::shared_ptr<JobStarter> spawning_job_starter() { return std::make_shared<SpawningJobStarter>(); }

}  // namespace corvane::jobs
