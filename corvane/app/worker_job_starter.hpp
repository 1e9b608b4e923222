/*
 * Implements the JobStarter interface with a class that has no fields: the worker to run on comes
 * in with each call, so one object can serve several workers.
 */
#pragma once
// The jobs the window starts, spawned on the Worker's runtime.
#include "corvane/app/job_starter.hpp"

namespace corvane::app {

// Other arguments arrive by value, so an override can move them into its job.
class WorkerJobStarter : public JobStarter {
 public:
  void list_devices(const worker::Worker& worker, settings::Config config) override;
  void check_installed_app(const worker::Worker& worker, device::Device device,
                           std::optional<std::string> bundle_id) override;
  void fetch_halvex_release(const worker::Worker& worker, std::string update_url) override;
  void check_corvane_update(const worker::Worker& worker, std::string update_url) override;
  void sign_in(const worker::Worker& worker, SignInJob job) override;
  void install(const worker::Worker& worker, device::Device device, signing::InstallRequest request) override;
};

}  // namespace corvane::app
