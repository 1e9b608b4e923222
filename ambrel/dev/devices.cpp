/*
 * Looks up and registers a team's devices through the developer service. Listing asks for the
 * reply's "devices", adding for its "device". Ensuring a registration joins the two: it lists
 * first and adds only when no listed number matches.
 */
#include "ambrel/dev/devices.hpp"

#include "ambrel/dev/developer_session.hpp"
#include "platform/log/log.hpp"

namespace ambrel::dev {

namespace {
constexpr std::string_view kDevicesLogTarget = "ambrel::dev::devices";
// The service's answer to registering a device that the team already has.
constexpr std::int64_t kDeviceAlreadyRegistered = 35;
}  // namespace

Task<std::vector<DeveloperDevice>> DeveloperSession::list_devices(DeveloperTeam team,
                                                                  std::optional<DevicePlatform> platform) const {
  co_return co_await with_context("Failed to list developer devices",
                                  send_request_for<std::vector<DeveloperDevice>>(
                                      operation_url("listDevices", platform),
                                      team_fields(team), "devices"));
}

Task<DeveloperDevice> DeveloperSession::add_device(DeveloperTeam team, std::string name, std::string udid,
                                                   std::optional<DevicePlatform> platform) const {
  plist::Dictionary fields{{"teamId", team.team_id}, {"name", std::move(name)}, {"deviceNumber", std::move(udid)}};
  co_return co_await with_context(
      "Failed to add developer device",
      send_request_for<DeveloperDevice>(operation_url("addDevice", platform), std::move(fields), "device"));
}

// The UDID comparison is exact, so a different letter case counts as another device and leads to
// an add request. The listing runs outside the try, so its failure reaches the caller.
Task<void> DeveloperSession::ensure_device_registered(DeveloperTeam team, std::string udid, std::string name,
                                                      std::optional<DevicePlatform> platform) const {
  for (const DeveloperDevice& device : co_await list_devices(team, platform)) {
    if (device.device_number == udid) {
      LOG_INFO(kDevicesLogTarget, "Device is a development device");
      co_return;
    }
  }
  LOG_INFO(kDevicesLogTarget, "Registering development device");
  try {
    co_await add_device(team, std::move(name), std::move(udid), platform);
  } catch (const Report& report) {
    const SideloadError* error = report.find<SideloadError>();
    // Listing and adding are separate requests, so the device may get registered between them;
    // code 35 therefore counts as success. A report with no SideloadError, another kind or another
    // code is rethrown unchanged.
    if (!error || error->kind() != SideloadError::Kind::DeveloperError || error->code() != kDeviceAlreadyRegistered) {
      throw;
    }
    LOG_INFO(kDevicesLogTarget, "Device already registered on team");
  }
}

}  // namespace ambrel::dev
