/*
 * Reads a device's name and UDID over one lockdown connection. The order is fixed: connect, fetch
 * the pairing record from the provider, start the session with that record, then ask for the two
 * values one after the other. The first step that fails ends the task with a report.
 */
#include "ambrel/util/device.hpp"

#include "ambrel/report.hpp"
#include "corrick/pairing_file.hpp"
#include "corrick/provider.hpp"
#include "corrick/services/lockdown.hpp"

namespace ambrel::util {

using corrick::services::LockdownClient;

namespace {

// The strings are taken by value so that the coroutine frame owns them across the suspension;
// `lockdown` is only referenced and must outlive the task.
platform::async::Task<std::string> string_value(LockdownClient& lockdown, std::string key, std::string failure,
                                                std::string not_a_string) {
  platform::plist::Value value = co_await with_context(std::move(failure), lockdown.get_value(std::move(key)));
  const std::string* text = value.as_string();
  if (!text) fail(std::move(not_a_string));
  co_return *text;
}

}  // namespace

platform::async::Task<DeviceFacts> read_device_facts(const corrick::DeviceProvider& provider) {
  LockdownClient lockdown = co_await with_context("Failed to connect to device lockdown", LockdownClient::connect(provider));
  corrick::PairingFile pairing = co_await with_context("Failed to get device pairing file", provider.get_pairing_file());
  co_await with_context("Failed to start lockdown session", lockdown.start_session(pairing));
  DeviceFacts facts;
  facts.name = co_await string_value(lockdown, "DeviceName", "Failed to get device name", "Device name is not a string");
  facts.udid = co_await string_value(lockdown, "UniqueDeviceID", "Failed to get device UDID", "Device UDID is not a string");
  co_return facts;
}

}  // namespace ambrel::util
