#pragma once
// Halvex's whole install (or renewal) on one attached device: the installed copy, the
// device's UniqueID, the IPA and its preparation, signing with the user's .p12 and
// profile or with the signed-in Apple ID, the installation, the certificate handed over
// into Halvex's container, and the device's new record. Everything the user sees is
// posted through the job's Worker; the log target is "corvane::signing".
#include <filesystem>
#include <optional>
#include <string>

#include "corvane/device/device.hpp"
#include "corvane/settings/settings.hpp"
#include "corvane/worker/signed_in_account.hpp"
#include "corvane/signing/install_request.hpp"
#include "corvane/worker/worker.hpp"
#include "platform/async/task.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/secret.hpp"

namespace corvane::signing {

using platform::async::Task;

// What is handed over into Halvex's container: a PKCS#12 archive and its password.
struct CertificateExport {
  platform::Bytes p12;
  platform::crypto::SecretString password;
};

// The validity assumed for a free team's signature when its profile says nothing.
inline constexpr std::uint64_t PERSONAL_TEAM_VALIDITY = 604'800;

// Runs the install and gives "Halvex {version} is on {device name}". In certificate mode
// the .p12 and the profile are opened and checked first, before anything is looked up or
// downloaded. Posts Progress (the steps of the one bar), Log lines and, on success only,
// DeviceSigned. Each device step waits on any one reply no longer than the silence limits
// (device.hpp), so a device that stops answering ends the install. Errors pass
// through unchanged but for the phrases "loading the signing identity", "signing Halvex"
// and "installing Halvex"; a failed hand-over is only a Log line.
Task<std::string> sign_and_install(InstallRequest request, device::Device device, worker::Worker worker);

}  // namespace corvane::signing
