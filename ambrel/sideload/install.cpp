/*
 * Carries a signed bundle to a device in two steps that share one percentage: an upload that
 * yields a staging path, then an installation that is given this path. The upload must be complete
 * before the installation starts. install_progress_log() thins such percentages for the log, using
 * state its callers share under a mutex.
 */
#include "ambrel/sideload/install.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "ambrel/report.hpp"
#include "ambrel/sideload/upload.hpp"
#include "corrick/services/afc/afc.hpp"
#include "corrick/services/installation_proxy.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/numeric.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::sideload {

using corrick::services::afc::AfcClient;
using corrick::services::installation_proxy::InstallationProxyClient;

namespace {

// Uploads the bundle and returns its staging path; the AFC connection closes here.
Task<std::string> stage_bundle(const corrick::DeviceProvider& provider, const vfs::Path& bundle,
                               const InstallProgress& progress) {
  AfcClient afc = co_await AfcClient::connect(provider);
  const auto name = final_name_text(bundle);
  if (!name) fail(fmt::format("Bundle path has no final name: {}", platform::text::display_path(bundle)));
  std::string staging = "PublicStaging/" + *name;

  double total = 1;  // a failed count still lets the upload report something
  try {
    // Counting walks the folder on disk, so it runs as blocking work; the coroutine waits for it,
    // which keeps the captured reference alive.
    total = static_cast<double>(co_await platform::async::run_blocking([&] { return upload_dir_size(bundle); }));
  } catch (const std::exception&) {
  }
  co_await clear_device_folder(afc, staging);
  std::uint64_t transferred = 0;
  co_await upload_dir(afc, bundle, staging, transferred, total,
                      [&](double fraction) { progress(platform::saturating_u64(fraction * 70)); });
  co_return staging;
}

}  // namespace

Task<void> install_bundle(const corrick::DeviceProvider& provider, vfs::Path bundle, InstallProgress progress) {
  // Calling an empty std::function throws, so a missing callback becomes one that does nothing.
  if (!progress) progress = [](std::uint64_t) {};
  std::string staging = co_await stage_bundle(provider, bundle, progress);
  InstallationProxyClient proxy = co_await InstallationProxyClient::connect(provider);
  platform::plist::Dictionary options;
  options.set("PackageType", "Developer");
  co_await proxy.install(std::move(staging), std::move(options), [&](std::uint64_t percent) {
    // Half way through the installation, 50 becomes 70 + 15 = 85.
    progress(platform::saturating_u64(70 + 0.3 * static_cast<double>(percent)));
  });
}

void install_progress_log(InstallProgressState& state, std::uint64_t percent) {
  std::lock_guard lock(state.mutex);
  // The first test keeps the unsigned subtraction from wrapping when a percentage falls back.
  // Starting from 0, the values 4, 12, 19, 22 log 12 and 22.
  if (percent < state.last_logged || percent - state.last_logged < 10) return;
  state.last_logged = percent;
  LOG_INFO(kSideloaderLogTarget, "Installing: {}%", percent);
}

}  // namespace ambrel::sideload
