#pragma once
// The window's seams to the outside: the jobs it starts, the two clocks it reads, and the
// keychain's read and removal of the remembered password. Production code spawns the real jobs on the
// runtime and reads the system clocks; tests record the jobs and set the time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/device/device.hpp"
#include "corvane/settings/settings.hpp"
#include "corvane/signing/install_request.hpp"
#include "corvane/worker/worker.hpp"
#include "platform/crypto/secret.hpp"

namespace corvane::app {

// What a sign-in job is given.
struct SignInJob {
  std::string apple_id;  // trimmed
  platform::crypto::SecretString password;  // as typed
  std::string anisette_url;
  std::optional<std::string> team_id;
  bool remember_password = false;
};

// Starts one background job each; every call returns at once and the job reports only
// through `worker`.
class JobStarter {
 public:
  virtual ~JobStarter() = default;
  virtual void list_devices(const worker::Worker& worker, settings::Config config) = 0;
  virtual void check_installed_app(const worker::Worker& worker, device::Device device,
                                   std::optional<std::string> bundle_id) = 0;
  virtual void fetch_halvex_release(const worker::Worker& worker, std::string update_url) = 0;
  virtual void check_corvane_update(const worker::Worker& worker, std::string update_url) = 0;
  virtual void sign_in(const worker::Worker& worker, SignInJob job) = 0;
  virtual void install(const worker::Worker& worker, device::Device device, signing::InstallRequest request) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // For the timers: never jumps with the wall clock.
  virtual std::chrono::steady_clock::time_point mono() const = 0;
  // Whole seconds since the Unix epoch, 0 before it: for signature expiry.
  virtual std::uint64_t wall() const = 0;
};

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point mono() const override;
  std::uint64_t wall() const override;
};

// The remembered password of an Apple ID, or none.
using KeychainRead = std::function<std::optional<platform::crypto::SecretString>(std::string_view apple_id)>;
// Forgets the remembered password of an Apple ID. Never fails toward the window: a
// failure reaches only the process log.
using KeychainRemove = std::function<void(std::string_view apple_id)>;

}  // namespace corvane::app
