#include "corvane/jobs.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "ambrel/report.hpp"
#include "corvane/unique_ids.hpp"
#include "corvane/update/newer_corvane.hpp"
#include "corvane/update/release.hpp"
#include "platform/log/log.hpp"

namespace corvane::worker {

namespace {

constexpr const char* LOG_TARGET = "corvane::worker";

// The failure being handled, as the window shows it: every context of the report
// chain. Call only inside a catch block.
Failure current_failure() { return Failure{ambrel::Report::current().chain()}; }

}  // namespace

Task<void> job_list_devices(Worker worker, settings::Config config) {
  (void)config;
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
  std::optional<std::optional<device::AppInstallation>> app;
  std::optional<Failure> failure;
  try {
    app = co_await device::lookup_installed_halvex(device, std::move(bundle_id));
  } catch (...) {
    failure = current_failure();
  }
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
    LOG_DEBUG(LOG_TARGET, "checking for a newer Corvane: {}", current_failure().text);
    co_return;
  }
  if (newer) worker.post(WorkerMessage{WorkerMessage::CorvaneUpdate{std::move(newer->version), std::move(newer->page)}});
}

float signing_and_installing_fraction(float raw) {
  float x = raw;
  if (x < 0.0f) x = 0.0f;
  if (x > 1.0f) x = 1.0f;
  // Two roundings, product first: this target builds with -ffp-contract=off, so no
  // fused multiply-add changes the last bit on machines that have one.
  const float scaled = 0.65f * x;
  return 0.35f + scaled;
}

Task<void> job_forward_progress(Worker worker, std::string udid, ProgressReceiver progress) {
  while (std::optional<float> raw = co_await progress.receive()) {
    worker.progress(udid, "Signing and installing", signing_and_installing_fraction(*raw));
  }
}

}  // namespace corvane::worker
