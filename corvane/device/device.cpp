/*
 * Lists the USB devices usbmuxd knows, looks for Halvex on them, and copies a certificate with its
 * password into an app's container. A device's provider is made while listing, proven by a
 * lockdown session and kept in Device, so that the later lookup and hand-over connect through it.
 * Listing and lookup run under deadlines, while the hand-over is bounded by silence, that is by
 * waits in which no byte arrives. A failed probe is logged and a failed lookup is stored in the
 * device's status, so the remaining devices are still handled.
 */
#include "corvane/device/device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "ambrel/report.hpp"
#include "corrick/deadline.hpp"
#include "corrick/error.hpp"
#include "corrick/silence.hpp"
#include "corrick/services/house_arrest.hpp"
#include "corrick/services/installation_proxy.hpp"
#include "corrick/services/lockdown.hpp"
#include "corrick/usbmuxd/usbmuxd.hpp"
#include "corvane/settings/settings.hpp"
#include "corvane/settings/unique_ids.hpp"
#include "platform/bytes.hpp"
#include "platform/log/log.hpp"
#include "platform/process_default.hpp"
#include "platform/text/utf8.hpp"

namespace corvane::device {
namespace {

using ambrel::with_context;
using corrick::CorrickError;
using corrick::services::LockdownClient;
using corrick::usbmuxd::UsbmuxdAddress;
using corrick::usbmuxd::UsbmuxdConnection;
using corrick::usbmuxd::UsbmuxdDevice;

constexpr std::string_view kDeviceLogTarget = "corvane::device";
constexpr std::string_view HALVEX_PREFIX = "org.tarnwick.halvex.";
constexpr std::string_view EXCLUDED_ENDING = ".RozeDuvurur";
constexpr std::string_view CERTIFICATE_FOLDER = "Library/Corvane";

// A value of another plist type counts as missing, but an empty string is kept as it is.
std::string string_or(const platform::plist::Value& v, std::string_view fallback) {
  const std::string* s = v.as_string();
  return s ? *s : std::string(fallback);
}

// Bundle identifier -> attribute dictionary, as the installation proxy lists them.
using UserApps = std::map<std::string, platform::plist::Value>;

// What lockdown tells of a device inside a session.
struct DeviceFacts {
  std::string name;
  std::string ios_version;
  // read_device_facts fails on a missing or zero ECID, so the facts it returns never hold this
  // default.
  std::uint64_t ecid = 0;
};

// Lockdown session and the three values a Device needs.
Task<DeviceFacts> read_device_facts(corrick::DeviceProviderKind provider) {
  LockdownClient lockdown = co_await with_context("connecting to lockdownd", LockdownClient::connect(provider));
  // start_session needs the pairing record, so it is fetched first; the values are asked for once
  // the session stands.
  corrick::PairingFile pairing = co_await with_context("reading the pairing record", provider.get_pairing_file());
  co_await with_context("starting a lockdown session (is the device trusted?)", lockdown.start_session(pairing));
  platform::plist::Value name = co_await lockdown.get_value("DeviceName");
  platform::plist::Value version = co_await lockdown.get_value("ProductVersion");
  platform::plist::Value chip = co_await with_context("reading the ECID", lockdown.get_value("UniqueChipID"));
  std::optional<std::uint64_t> ecid = chip.as_unsigned();
  // A missing name or version gets a placeholder below, but the ECID is the key by which the saved
  // UniqueID is found, so a device without one is refused.
  if (!ecid || *ecid == 0) ambrel::fail("the device didn't say its ECID");
  co_return DeviceFacts{string_or(name, "iPhone"), string_or(version, "?"), *ecid};
}

// A deadline's Timeout becomes `report` over it; every other failure passes unchanged (the
// bounded steps report their own failures).
template <class T>
Task<T> out_of_time_as(ambrel::Report report, Task<T> bounded) {
  std::optional<CorrickError> timeout;
  try {
    // Awaited here rather than passed on as a task, so that its failure is thrown inside this try.
    co_return co_await std::move(bounded);
  } catch (const CorrickError& e) {
    if (e.kind() != CorrickError::Kind::Timeout) throw;
    timeout = e;
  }
  // Reached only after a Timeout: success has returned and any other failure has left the
  // function, so timeout is set.
  throw std::move(report).caused_by(ambrel::Report(*timeout));
}

// Runs one device's steps within `limit`; a device that runs out of time fails like a
// device that refused, with a phrase of its own.
template <class T>
Task<T> answered_in_time(std::chrono::steady_clock::duration limit, const corrick::DeviceProviderKind& provider,
                         std::function<Task<T>(corrick::DeviceProviderKind)> work) {
  return out_of_time_as(ambrel::Report(std::string(corrick::kDeviceStoppedAnswering)),
                        corrick::within<T>(limit, provider, std::move(work)));
}

// A fresh provider for the entry, proven by a lockdown session within the time bound.
Task<Device> probe_device(const UsbmuxdDevice& entry, const UsbmuxdAddress& addr,
                          std::chrono::steady_clock::duration limit) {
  // Shared because the returned Device keeps it: copies of that Device go on using this one
  // provider.
  auto provider = std::make_shared<const corrick::DeviceProviderKind>(corrick::to_provider(entry, addr, "Corvane"));
  DeviceFacts facts = co_await answered_in_time<DeviceFacts>(limit, *provider, read_device_facts);
  co_return Device{entry.udid, std::move(facts.name), std::move(facts.ios_version), facts.ecid, std::move(provider)};
}

// Every user application with its attributes.
Task<UserApps> list_user_apps(corrick::DeviceProviderKind provider) {
  using corrick::services::installation_proxy::InstallationProxyClient;
  InstallationProxyClient client =
      co_await with_context("connecting to the installation proxy", InstallationProxyClient::connect(provider));
  // Every user application comes back; the wanted identifier never goes to the device.
  co_return co_await with_context("listing installed apps", client.lookup(std::string("User")));
}

// Read as each step starts.
platform::ProcessDefault<SilenceLimits> current_silence_limits;

// A device's provider whose connections fail a wait that sees no byte for the limit;
// installation_proxy's connections get the longer limit of an install.
class SilenceBoundedProvider final : public corrick::DeviceProvider {
 public:
  // Makes two bounded forms of the same provider, each with a SilenceWatch of its own;
  // connect_to_service picks between them for each connection.
  SilenceBoundedProvider(const corrick::DeviceProviderKind& provider, const SilenceLimits& limits)
      : replies_(provider.bounded_by(std::make_shared<corrick::SilenceWatch>(limits.reply))),
        installing_(provider.bounded_by(std::make_shared<corrick::SilenceWatch>(limits.installation))) {}

  std::string fmt_debug() const override { return replies_.fmt_debug(); }
  Task<corrick::DeviceConnection> connect(std::uint16_t port) const override { return replies_.connect(port); }
  Task<corrick::DeviceConnection> connect_to_service(std::uint16_t port, std::string_view service_name) const override {
    // The service name is the only thing that tells an installation connection apart. Plain
    // connect(port) has no name to go by and so gets the reply limit, whatever service listens
    // there.
    const bool installing = service_name == corrick::services::installation_proxy::service_name;
    return (installing ? installing_ : replies_).connect(port);
  }
  std::string_view label() const override { return replies_.label(); }
  Task<corrick::PairingFile> get_pairing_file() const override { return replies_.get_pairing_file(); }

 private:
  corrick::DeviceProviderKind replies_;
  corrick::DeviceProviderKind installing_;
};

// The folder may exist already: AFC's refusal changes nothing and leaves the connection in
// step. A transport failure does not: it ends the hand-over with its cause.
Task<void> make_folder_unless_refused(corrick::services::afc::AfcClient& afc) {
  try {
    co_await afc.make_dir(std::string(CERTIFICATE_FOLDER));
  } catch (const CorrickError& e) {
    // The Afc kind is let pass whatever the reason for the refusal. If the folder is really
    // absent, opening the first file in it is the step that tells.
    if (e.kind() != CorrickError::Kind::Afc) throw;
  }
}

UsbmuxdAddress provider_address() {
  try {
    // A failure here names the environment variable, followed by the error's cause when it has one
    // and its own text otherwise.
    return UsbmuxdAddress::from_env();
  } catch (const CorrickError& e) {
    ambrel::fail("USBMUXD_SOCKET_ADDRESS: " + e.cause().value_or(e.what()));
  }
}

constexpr std::string_view LISTING_PHRASE = "asking usbmuxd for devices";

// The listing's own exchange with usbmuxd: its entries with the address for the devices'
// providers, or why the daemon could not be reached (a connection the deadline cut short
// included). The connection stays open as long as the answer.
struct DaemonAnswer {
  std::optional<UsbmuxdConnection> mux;
  // When this is set, addr and entries were never filled, so it has to be tested before addr is
  // dereferenced.
  std::optional<std::string> unreachable;
  std::optional<UsbmuxdAddress> addr;
  std::vector<UsbmuxdDevice> entries;
};

Task<DaemonAnswer> ask_usbmuxd(std::shared_ptr<corrick::SocketWatch> watch) {
  DaemonAnswer answer;
  try {
    answer.mux.emplace(co_await UsbmuxdAddress::default_address().connect(0, std::move(watch)));
  } catch (const std::exception& e) {
    answer.unreachable = e.what();
    co_return answer;
  }
  // From here on failures are thrown instead of stored: a bad address or a refused listing ends
  // the call, while a failed connection above becomes a value that the caller logs and answers
  // with an empty list.
  answer.addr = provider_address();
  answer.entries = co_await with_context(std::string(LISTING_PHRASE), answer.mux->list_devices());
  co_return answer;
}

// Writes by length, since a string_view need not end in a zero byte.
void print_line(std::string_view line) {
  // The process log shares standard output; flushing keeps the two in order.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

Task<std::vector<Device>> list_connected_devices(std::chrono::steady_clock::duration per_device,
                                                 std::chrono::steady_clock::duration daemon_limit) {
  std::vector<Device> devices;
  // daemon_limit covers only the exchange with usbmuxd. The probes below run one after another
  // with per_device each, so three probed entries may take about daemon_limit plus three times
  // per_device.
  DaemonAnswer answer = co_await out_of_time_as(
      ambrel::Report(std::string(LISTING_PHRASE)).caused_by(ambrel::Report("usbmuxd stopped answering")),
      corrick::within<DaemonAnswer>(daemon_limit, ask_usbmuxd));
  if (answer.unreachable) {
    LOG_WARN(kDeviceLogTarget, "usbmuxd isn't reachable: {}", *answer.unreachable);
    co_return devices;
  }
  for (const UsbmuxdDevice& entry : answer.entries) {
    if (!entry.connection_type.is_usb()) continue;
    // Compared with the devices already accepted, not with the entries seen: when the first entry
    // for a udid failed its probe, a second one for the same udid is still tried.
    if (std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.udid == entry.udid; })) continue;
    try {
      devices.push_back(co_await probe_device(entry, *answer.addr, per_device));
    } catch (...) {
      LOG_WARN(kDeviceLogTarget, "{}: {}", entry.udid, ambrel::Report::current().chain());
    }
  }
  // The daemon's connection stays open until here.
  co_return devices;
}

// An exact match with wanted comes first, so it wins even over the excluded ending. Otherwise
// "org.tarnwick.halvex.ABC" matches by its prefix and "org.tarnwick.halvex.ABC.RozeDuvurur" does
// not. The dot closing the prefix keeps out names that merely begin alike, such as
// "org.tarnwick.halvexother".
bool is_halvex_bundle_id(const std::optional<std::string>& wanted, std::string_view bundle_id) {
  if (wanted && *wanted == bundle_id) return true;
  if (bundle_id == HALVEX_BUNDLE_ID) return true;
  return bundle_id.starts_with(HALVEX_PREFIX) && !bundle_id.ends_with(EXCLUDED_ENDING);
}

Task<std::optional<AppInstallation>> lookup_installed_halvex(Device device, std::optional<std::string> wanted,
                                                             std::chrono::steady_clock::duration limit) {
  UserApps apps = co_await answered_in_time<UserApps>(limit, *device.provider, list_user_apps);
  std::vector<AppInstallation> found;
  for (const auto& [bundle_id, attributes] : apps) {
    if (!is_halvex_bundle_id(wanted, bundle_id)) continue;
    const platform::plist::Dictionary* dict = attributes.as_dict();
    // Attributes that are no dictionary, or hold no version string, don't hide the app: it is
    // still found, with "?" as its version.
    const std::string* version = dict ? dict->get_string("CFBundleShortVersionString") : nullptr;
    found.push_back({bundle_id, version ? *version : "?"});
  }
  // The only rule is that the wanted identifier goes before the rest; the stable sort leaves the
  // others in the map's identifier order. With "org.tarnwick.halvex.A" and "org.tarnwick.halvex.B"
  // found and B wanted, B is returned; with nothing wanted, or a wanted one that isn't installed,
  // it is A.
  std::stable_sort(found.begin(), found.end(), [&](const AppInstallation& a, const AppInstallation& b) {
    return (wanted && a.bundle_id == *wanted) && !(wanted && b.bundle_id == *wanted);
  });
  if (found.empty()) co_return std::nullopt;
  co_return found.front();
}

SilenceLimits silence_limits() { return current_silence_limits.get(); }

SilenceLimits set_silence_limits(SilenceLimits limits) { return current_silence_limits.set(limits); }

std::shared_ptr<const corrick::DeviceProvider> silence_bounded_provider(const Device& device) {
  // The limits are read once, here, so a later set_silence_limits affects providers made after it
  // and not this one.
  return std::make_shared<const SilenceBoundedProvider>(*device.provider, silence_limits());
}

Task<void> hand_over_certificate(Device device, std::string bundle_id, std::vector<std::uint8_t> p12,
                                 platform::crypto::SecretString password) {
  using corrick::services::house_arrest::HouseArrestClient;
  // No deadline covers the hand-over as a whole: a slow transfer may go on as long as bytes keep
  // arriving within the reply limit.
  const std::shared_ptr<const corrick::DeviceProvider> provider = silence_bounded_provider(device);
  HouseArrestClient house_arrest =
      co_await with_context("connecting to house_arrest", HouseArrestClient::connect(*provider));
  // vend_container consumes the house_arrest client, so the work continues on afc and house_arrest
  // must not be used again.
  corrick::services::afc::AfcClient afc =
      co_await with_context(fmt::format("opening {}'s container", bundle_id),
                            std::move(house_arrest).vend_container(bundle_id));
  co_await with_context("creating " + std::string(CERTIFICATE_FOLDER), make_folder_unless_refused(afc));
  // The spans only borrow their bytes. p12 and password are by-value parameters held in the
  // coroutine's frame, which keeps them valid across the awaits below; taking them by reference
  // would tie them to the caller's lifetime.
  const std::pair<std::string_view, std::span<const std::uint8_t>> files[] = {
      {"Certificate.p12", p12},
      {"CertificatePassword", password.view()},
  };
  // The certificate goes before its password. A failure throws at once and removes nothing, so
  // files finished earlier stay in the container.
  for (const auto& [name, content] : files) {
    std::string path = fmt::format("{}/{}", CERTIFICATE_FOLDER, name);
    auto file =
        co_await with_context("creating " + path, afc.open(path, corrick::services::afc::afc_open_mode_write));
    co_await with_context("writing " + path, file.write(content));
    // Closing is awaited as a step of its own, so its failure is reported too, and the next file
    // is opened only after it. The close consumes the file handle.
    co_await with_context("closing " + path, std::move(file).close());
  }
}

// Pads to sixteen hexadecimal digits, so 0x1A2B is shown as 0x0000000000001A2B.
std::string format_ecid(std::uint64_t ecid) { return fmt::format("0x{:016X}", ecid); }

Task<std::vector<DeviceStatus>> device_statuses(const settings::Config& config) {
  std::vector<Device> devices = co_await list_connected_devices();
  std::vector<DeviceStatus> statuses;
  for (Device& device : devices) {
    // device is moved from here, so the rest of the loop must read status.device.
    DeviceStatus status{std::move(device), std::nullopt, std::nullopt, false};
    std::optional<std::string> wanted;
    // A device without an entry in the config leaves wanted empty, and the lookup then goes by the
    // built-in identifiers alone.
    if (auto it = config.devices.find(status.device.udid); it != config.devices.end()) wanted = it->second.bundle_id;
    try {
      status.halvex = co_await lookup_installed_halvex(status.device, wanted);
    } catch (...) {
      status.lookup_failure = ambrel::Report::current();
    }
    // Asked even after a failed lookup, because it needs only the ECID and not an answer from the
    // device.
    status.unique_id_saved = settings::unique_id_for_ecid(status.device.ecid).has_value();
    statuses.push_back(std::move(status));
  }
  co_return statuses;
}

std::vector<std::string> report_lines(const std::vector<DeviceStatus>& statuses,
                                      const std::filesystem::path& unique_ids_file) {
  if (statuses.empty()) return {"no devices (is it plugged in with a cable and trusted? on Linux: is usbmuxd running?)"};
  std::vector<std::string> lines;
  for (const DeviceStatus& s : statuses) {
    const Device& d = s.device;
    lines.push_back(fmt::format("{} ({}, iOS {}, ECID {})", d.name, d.udid, d.ios_version, format_ecid(d.ecid)));
    // The failure has to be tested first: after a failed lookup halvex is empty as well, and the
    // last branch would say that the app isn't installed.
    if (s.lookup_failure) {
      lines.push_back("  " + s.lookup_failure->chain());
    } else if (s.halvex) {
      lines.push_back(fmt::format("  Halvex {} as {}", s.halvex->version, s.halvex->bundle_id));
    } else {
      lines.push_back("  Halvex isn't installed");
    }
    lines.push_back(s.unique_id_saved
                        ? fmt::format("  UniqueID: saved on this computer ({})", display_path(unique_ids_file))
                        : std::string("  UniqueID: none yet, the first install makes one"));
  }
  return lines;
}

Task<void> devices_command() {
  const settings::Config config = settings::Config::load();
  // All devices are queried before the first line is printed, so the output waits for the slowest
  // of them.
  const std::vector<DeviceStatus> statuses = co_await device_statuses(config);
  for (const std::string& line : report_lines(statuses, settings::unique_ids_path())) print_line(line);
}

}  // namespace corvane::device
