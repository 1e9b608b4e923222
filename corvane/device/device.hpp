#pragma once
// The device module: which attached devices Corvane can use, whether Halvex is on one,
// handing the signing certificate to the installed Halvex, and the `devices` report.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/report.hpp"
#include "corrick/provider.hpp"
#include "corvane/settings/settings.hpp"
#include "platform/async/task.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/text/utf8.hpp"

namespace corvane::device {

using platform::async::Task;

// Halvex's own bundle identifier; copies signed by a team carry it followed by ".TEAMID".
inline constexpr std::string_view HALVEX_BUNDLE_ID = "org.tarnwick.halvex";

// One attached device that trusts this computer. Copies share the provider.
struct Device {
  std::string udid;         // as usbmuxd reports it: Corvane's identity of the device
  std::string name;         // DeviceName, or "iPhone"
  std::string ios_version;  // ProductVersion, or "?"
  std::uint64_t ecid = 0;   // UniqueChipID, never 0
  std::shared_ptr<const corrick::DeviceProviderKind> provider;
};

// One installed copy of Halvex.
struct AppInstallation {
  std::string bundle_id;
  std::string version;  // CFBundleShortVersionString, or "?"
  bool operator==(const AppInstallation&) const = default;
};

// How long one device may take over its steps of the listing, and over the installed-app
// lookup. A device that accepts a connection and then stops answering would otherwise hold
// the listing, and every device after it, for good; past the bound its connections close
// and it fails like any other device, with "the device stopped answering".
inline constexpr std::chrono::seconds DEVICE_TIME_LIMIT{10};

// How long a device step of an install, a renewal or the certificate hand-over may wait on
// any one reply (an AFC reply, a lockdown reply) before it fails with "the device stopped
// answering". The device library itself waits for good, and a device that went silent
// mid-upload would hold the job, and with it device polling and every Install button,
// until Corvane restarts. A step that keeps receiving bytes, however slowly, goes on.
inline constexpr std::chrono::seconds DEVICE_REPLY_LIMIT{60};
// The same for installation_proxy's replies, each progress message of an install: a
// device may verify a large app for minutes without a word.
inline constexpr std::chrono::seconds INSTALLATION_REPLY_LIMIT{300};

struct SilenceLimits {
  std::chrono::milliseconds reply = DEVICE_REPLY_LIMIT;
  std::chrono::milliseconds installation = INSTALLATION_REPLY_LIMIT;
};

// The limits device steps start with: the constants above, or what set_silence_limits
// last set, for the whole process.
SilenceLimits silence_limits();
// For tests that drive a whole install into a silent device; returns the limits before.
SilenceLimits set_silence_limits(SilenceLimits limits);

// How long the listing's own exchange with usbmuxd (the connection and ListDevices) may
// take. The device library waits on the daemon for good, and a daemon that accepts and
// never answers would hold every listing, one more each time the window polls.
inline constexpr std::chrono::seconds USBMUXD_TIME_LIMIT{10};

// Asks usbmuxd at its default socket for the attached devices, within `daemon_limit`, and
// proves for each USB device that it trusts this computer, each within `per_device`. A
// device that cannot be used is left out with a warning; an unreachable usbmuxd (one whose
// connection does not open in time included) gives an empty list. Fails only when
// usbmuxd's own answer fails or does not come in time ("usbmuxd stopped answering"), or
// USBMUXD_SOCKET_ADDRESS cannot be parsed.
Task<std::vector<Device>> list_connected_devices(std::chrono::steady_clock::duration per_device = DEVICE_TIME_LIMIT,
                                                 std::chrono::steady_clock::duration daemon_limit = USBMUXD_TIME_LIMIT);

// Whether an installed application's identifier counts as Halvex: the wanted identifier,
// Halvex's own, or Halvex's followed by "." unless it ends in ".RozeDuvurur".
bool is_halvex_bundle_id(const std::optional<std::string>& wanted, std::string_view bundle_id);

// The installed Halvex, preferring the copy under `wanted`; none when no copy is installed.
// The device has `limit` to answer.
Task<std::optional<AppInstallation>> lookup_installed_halvex(Device device, std::optional<std::string> wanted,
                                                             std::chrono::steady_clock::duration limit = DEVICE_TIME_LIMIT);

// The device's provider with every connection it opens under the silence limits:
// installation_proxy's under `installation`, every other under `reply`.
std::shared_ptr<const corrick::DeviceProvider> silence_bounded_provider(const Device& device);

// Writes the PKCS#12 archive and its password into the installed Halvex's container as
// "Library/Corvane/Certificate.p12" and "Library/Corvane/CertificatePassword", each
// device reply within the silence limit.
Task<void> hand_over_certificate(Device device, std::string bundle_id, std::vector<std::uint8_t> p12,
                                 platform::crypto::SecretString password);

// "0x" and 16 upper-case hexadecimal digits.
std::string format_ecid(std::uint64_t ecid);

using platform::text::display_path;

// What Corvane knows of one attached device: the device, the installed Halvex (or the
// lookup's failure) and whether its UniqueID is saved on this computer.
struct DeviceStatus {
  Device device;
  std::optional<AppInstallation> halvex;         // none: not installed, or the lookup failed
  std::optional<ambrel::Report> lookup_failure;  // why the lookup failed
  bool unique_id_saved = false;
};

// Lists the devices and, one after another, looks Halvex up on each (under the identifier
// the device's record in `config` wants) and asks whether its UniqueID is saved. Fails only
// when the listing fails.
Task<std::vector<DeviceStatus>> device_statuses(const settings::Config& config);

// The devices report as lines without their line feeds: three per device, or the one "no
// devices" line; `unique_ids_file` is the path shown for a saved UniqueID.
std::vector<std::string> report_lines(const std::vector<DeviceStatus>& statuses,
                                      const std::filesystem::path& unique_ids_file);

// Prints every attached device with its Halvex and UniqueID state on standard output.
Task<void> devices_command();

}  // namespace corvane::device
