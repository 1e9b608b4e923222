#pragma once
// The background jobs the window starts. Each is spawned on the Worker's runtime with a
// clone of the Worker and copies of what it needs, is never awaited, and never throws:
// everything it has to say, failures included, it posts as WorkerMessages.
//
//   worker.runtime->spawn(jobs::job_list_devices(worker, config));
//   worker.runtime->spawn(jobs::job_check_installed_app(worker, device, record.bundle_id));
//   worker.runtime->spawn(jobs::job_install(worker, device, request));
#include <optional>
#include <string>

#include "corvane/device/device.hpp"
#include "corvane/settings/settings.hpp"
#include "corvane/signing/sign_and_install.hpp"
#include "corvane/signing/sign_in.hpp"
#include "corvane/worker/worker.hpp"
#include "platform/async/task.hpp"

namespace corvane::jobs {

using platform::async::Task;
using worker::Worker;

// Posts Devices: the attached devices, or the listing's failure with all its causes.
// The settings copy is not consulted: the list always comes from usbmuxd's default socket.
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
// Only after a sign-in that worked is the keychain touched: the password is stored when
// `remember_password` is set and any stored one removed otherwise. `anisette_url` empty
// means the default server; `saved_team` is the settings' team id.
Task<void> job_sign_in(Worker worker, std::string apple_id, platform::crypto::SecretString password,
                       std::string anisette_url,
                       std::optional<std::string> saved_team, bool remember_password);

// Runs the install or renewal; on failure posts Log "{device name}: {error}", and then
// always InstallFinished with the success text or the error.
Task<void> job_install(Worker worker, device::Device device, signing::InstallRequest request);

namespace detail {

// job_sign_in with the sign-in's test options (its URL prefix).
Task<void> job_sign_in(Worker worker, std::string apple_id, platform::crypto::SecretString password,
                       std::string anisette_url,
                       std::optional<std::string> saved_team, bool remember_password,
                       signing::detail::SignInOptions options);

}  // namespace detail
}  // namespace corvane::jobs
