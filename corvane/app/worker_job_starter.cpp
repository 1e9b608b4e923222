#include "corvane/app/worker_job_starter.hpp"

#include <utility>

#include "corvane/jobs.hpp"

namespace corvane::app {

void WorkerJobStarter::list_devices(const worker::Worker& worker, settings::Config config) {
  worker.runtime->spawn(worker::job_list_devices(worker, std::move(config)));
}

void WorkerJobStarter::check_installed_app(const worker::Worker& worker, device::Device device,
                                           std::optional<std::string> bundle_id) {
  worker.runtime->spawn(worker::job_check_installed_app(worker, std::move(device), std::move(bundle_id)));
}

void WorkerJobStarter::fetch_halvex_release(const worker::Worker& worker, std::string update_url) {
  worker.runtime->spawn(worker::job_fetch_halvex_release(worker, std::move(update_url)));
}

void WorkerJobStarter::check_corvane_update(const worker::Worker& worker, std::string update_url) {
  worker.runtime->spawn(worker::job_check_corvane_update(worker, std::move(update_url)));
}

// The sign-in and the install jobs are not part of the program yet: until they are, the
// window's buttons for them start nothing.
void WorkerJobStarter::sign_in(const worker::Worker&, SignInJob) {}
void WorkerJobStarter::install(const worker::Worker&, device::Device, signing::InstallRequest) {}

}  // namespace corvane::app
