/*
 * Builds a job from each request and spawns it on the runtime of the worker passed in, giving the
 * caller neither a result nor a handle to wait on. The class keeps no state between calls, so what
 * a job needs travels in its arguments.
 */
#include "corvane/app/worker_job_starter.hpp"

#include <utility>

#include "corvane/jobs/jobs.hpp"
#include "platform/async/runtime.hpp"

namespace corvane::app {

void WorkerJobStarter::list_devices(const worker::Worker& worker, settings::Config config) {
  worker.runtime->spawn(jobs::job_list_devices(worker, std::move(config)));
}

void WorkerJobStarter::check_installed_app(const worker::Worker& worker, device::Device device,
                                           std::optional<std::string> bundle_id) {
  worker.runtime->spawn(jobs::job_check_installed_app(worker, std::move(device), std::move(bundle_id)));
}

void WorkerJobStarter::fetch_halvex_release(const worker::Worker& worker, std::string update_url) {
  worker.runtime->spawn(jobs::job_fetch_halvex_release(worker, std::move(update_url)));
}

void WorkerJobStarter::check_corvane_update(const worker::Worker& worker, std::string update_url) {
  worker.runtime->spawn(jobs::job_check_corvane_update(worker, std::move(update_url)));
}

void WorkerJobStarter::sign_in(const worker::Worker& worker, SignInJob job) {
  // job_sign_in takes the fields as separate arguments, so the struct is taken apart here. job is
  // this call's own object, and moving its fields out touches nothing the caller still holds.
  worker.runtime->spawn(jobs::job_sign_in(worker, std::move(job.apple_id), std::move(job.password),
                                            std::move(job.anisette_url), std::move(job.team_id),
                                            job.remember_password));
}

void WorkerJobStarter::install(const worker::Worker& worker, device::Device device, signing::InstallRequest request) {
  worker.runtime->spawn(jobs::job_install(worker, std::move(device), std::move(request)));
}

}  // namespace corvane::app
