#pragma once
// Installing a signed bundle folder on a device: the upload into its staging folder over
// AFC, then the installation by installation_proxy, reported as whole percentages (0 to
// 70 for the upload, 70 to 100 for the installation; not clamped). Each step opens its
// own connection through the provider and closes it when the step ends.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "ambrel/vfs.hpp"
#include "platform/async/task.hpp"

namespace corrick {
class DeviceProvider;
}

namespace ambrel::sideload {

using platform::async::Task;

// The install steps log as the sideloader whose last steps they are.
inline constexpr std::string_view kSideloaderLogTarget = "ambrel::sideload::sideloader";

using InstallProgress = std::function<void(std::uint64_t)>;

// Stages `bundle` as "PublicStaging/{final name}" (emptied first of an earlier upload's
// leftovers), uploads it with ⌊fraction × 70⌋ as progress, and has the device install it
// with ⌊70 + 0.3 × p⌋ for each PercentComplete p. A bundle path without a final name
// fails with a report saying so; every other failure is the failing step's error,
// unwrapped (the device's ErrorDescription as an installation-proxy CorrickError).
Task<void> install_bundle(const corrick::DeviceProvider& provider, vfs::Path bundle, InstallProgress progress);

// The install's shared progress state: the last percentage logged.
struct InstallProgressState {
  std::mutex mutex;
  std::uint64_t last_logged = 0;
};

// Logs "Installing: {v}%" when v is at least 10 above the last percentage logged.
void install_progress_log(InstallProgressState& state, std::uint64_t percent);

}  // namespace ambrel::sideload
