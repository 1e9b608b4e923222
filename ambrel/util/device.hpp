#pragma once
// What the sideload pipeline reads of a device before it signs for it: its name and UDID,
// over one lockdown session.
#include <string>

#include "platform/async/task.hpp"

namespace corrick {
class DeviceProvider;
}

namespace ambrel::util {

struct DeviceFacts {
  std::string name;  // DeviceName
  std::string udid;  // UniqueDeviceID
};

// Connects to lockdown, starts a session with the device's pairing record and reads both
// values; the connection closes when it returns. Each step's failure is a report saying
// which step failed with the device library's error as its cause; a value that is not a
// string is a report of its own.
platform::async::Task<DeviceFacts> read_device_facts(const corrick::DeviceProvider& provider);

}  // namespace ambrel::util
