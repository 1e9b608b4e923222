#include "corvane/app/worker_job_starter.hpp"

namespace corvane::app {

// The background jobs are not part of the program yet: until they are, the window starts
// nothing and shows what it has (no devices, no release).
void WorkerJobStarter::list_devices(const worker::Worker&, settings::Config) {}
void WorkerJobStarter::check_installed_app(const worker::Worker&, device::Device, std::optional<std::string>) {}
void WorkerJobStarter::fetch_halvex_release(const worker::Worker&, std::string) {}
void WorkerJobStarter::check_corvane_update(const worker::Worker&, std::string) {}
void WorkerJobStarter::sign_in(const worker::Worker&, SignInJob) {}
void WorkerJobStarter::install(const worker::Worker&, device::Device, signing::InstallRequest) {}

}  // namespace corvane::app
