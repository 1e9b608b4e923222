#pragma once
// The background jobs the window starts, and JobStarter, the window's one way to start
// them. Each job is spawned on the Worker's runtime with a clone of the Worker and copies
// of what it needs, is never awaited, and never throws: everything it has to say, failures
// included, it posts as WorkerMessages.
//
//   auto jobs = jobs::spawning_job_starter();   // what the program gives the window
//   jobs->list_devices(worker, config);        // spawns job_list_devices and returns
//   worker.runtime->spawn(jobs::job_install(worker, device, request));   // the same, by hand
#include <memory>
#include <optional>
#include <string>

#include "corvane/device/device.hpp"
#include "corvane/settings/settings.hpp"
#include "corvane/signing/install_request.hpp"
#include "corvane/signing/sign_in_options.hpp"
#include "corvane/worker/worker.hpp"
#include "platform/async/task.hpp"
#include "platform/crypto/secret.hpp"

namespace corvane::jobs {

using platform::async::Task;
using worker::Worker;

// What a sign-in job is given, as the window hands it over.
struct SignInJob {
  std::string apple_id;                     // signing::sign_in_apple_id of the setting
  platform::crypto::SecretString password;  // as typed
  std::string anisette_url;                 // the setting; empty: the default server
  std::optional<std::string> team_id;       // the team saved in the settings
  bool remember_password = false;
};

// Starts one job each; every call returns at once and the job reports only through
// `worker`. The program's starter spawns the job_* coroutines below; tests record the calls.
class JobStarter {
 public:
  virtual ~JobStarter() = default;
  virtual void list_devices(const Worker& worker, settings::Config config) = 0;
  virtual void check_installed_app(const Worker& worker, device::Device device,
                                   std::optional<std::string> bundle_id) = 0;
  virtual void fetch_halvex_release(const Worker& worker, std::string update_url) = 0;
  virtual void check_corvane_update(const Worker& worker, std::string update_url) = 0;
  virtual void sign_in(const Worker& worker, SignInJob job) = 0;
  virtual void install(const Worker& worker, device::Device device, signing::InstallRequest request) = 0;
};

// The program's JobStarter: each call spawns its job on `worker.runtime`.
std::shared_ptr<JobStarter> spawning_job_starter();

// Posts Devices: the attached devices, or the listing's failure with all its causes.
// `config` goes unused: the jobs' table passes every job a copy of the settings.
Task<void> job_list_devices(Worker worker, settings::Config config);

// Posts InstalledApp with the installed Halvex (none when it is not there, preferring a
// copy under `bundle_id`) and whether the device's UniqueID is missing on this computer.
// A failed lookup posts only Log "{device name}: {error with its causes}".
Task<void> job_check_installed_app(Worker worker, device::Device device, std::optional<std::string> bundle_id);

// Posts HalvexRelease: Halvex's newest release from `update_url`, or the failure.
Task<void> job_fetch_halvex_release(Worker worker, std::string update_url);

// Posts CorvaneUpdate only when the release server offers a newer Corvane. A failure is
// only a debug line on the process log ("checking for a newer Corvane: ..."), never shown.
Task<void> job_check_corvane_update(Worker worker, std::string update_url);

// Posts Log "Signing in as {apple_id}…", then SignedIn with the account or the failure.
// Only after a sign-in that worked is the keychain touched, under the job's Apple ID: the
// password is stored when `remember_password` is set and any stored one removed otherwise.
// `options` go to the sign-in unchanged.
Task<void> job_sign_in(Worker worker, SignInJob job, signing::SignInOptions options = {});

// Runs the install or renewal; on failure posts Log "{device name}: {error}", and then
// always InstallFinished with the success text or the error.
Task<void> job_install(Worker worker, device::Device device, signing::InstallRequest request);
}  // namespace corvane::jobs
