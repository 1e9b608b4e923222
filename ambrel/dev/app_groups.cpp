/*
 * Lists, adds and links a team's application groups, and finds a group or adds it when it is
 * absent. Calls that return groups read them from one key of the reply through send_request_for;
 * linking needs only the result code, so it goes through send_request_checked. ensure_app_group is
 * built from the listing and the adding, and the application_group of the record it returns is
 * what assign_app_group sends.
 */
#include "ambrel/dev/app_groups.hpp"

#include "ambrel/dev/developer_session.hpp"
#include "platform/log/log.hpp"

namespace ambrel::dev {

namespace {
constexpr std::string_view kAppGroupsLogTarget = "ambrel::dev::app_groups";
}  // namespace

Task<std::vector<AppGroup>> DeveloperSession::list_app_groups(DeveloperTeam team,
                                                              std::optional<DevicePlatform> platform) const {
  co_return co_await with_context("Failed to list developer app groups",
                                  send_request_for<std::vector<AppGroup>>(
                                      operation_url("listApplicationGroups", platform),
                                      team_fields(team), "applicationGroupList"));
}

Task<AppGroup> DeveloperSession::add_app_group(DeveloperTeam team, std::string name, std::string identifier,
                                               std::optional<DevicePlatform> platform) const {
  // The name is reduced to ASCII letters and digits, so "My Group!" is sent as "MyGroup"; the
  // identifier goes out unchanged.
  plist::Dictionary fields{
      {"teamId", team.team_id}, {"name", display_name(name)}, {"identifier", std::move(identifier)}};
  co_return co_await with_context("Failed to add developer app group",
                                  send_request_for<AppGroup>(operation_url("addApplicationGroup", platform),
                                                             std::move(fields), "applicationGroup"));
}

Task<void> DeveloperSession::assign_app_group(DeveloperTeam team, AppGroup group, AppId app_id,
                                              std::optional<DevicePlatform> platform) const {
  plist::Dictionary fields{
      {"teamId", team.team_id}, {"applicationGroups", group.application_group}, {"appIdId", app_id.app_id_id}};
  co_await with_context(
      "Failed to assign developer app group",
      send_request_checked(operation_url("assignApplicationGroupToAppId", platform), std::move(fields)));
}

Task<AppGroup> DeveloperSession::ensure_app_group(DeveloperTeam team, std::string name, std::string identifier,
                                                  std::optional<DevicePlatform> platform) const {
  // The loop owns the returned list, so a match can be moved out of it. The first group with the
  // same identifier, compared case-sensitively, ends the search without an add; names are not
  // compared, so an existing group keeps its own.
  for (AppGroup& group : co_await list_app_groups(team, platform)) {
    if (group.identifier == identifier) co_return std::move(group);
  }
  LOG_INFO(kAppGroupsLogTarget, "Adding application group");
  co_return co_await add_app_group(team, std::move(name), std::move(identifier), platform);
}

}  // namespace ambrel::dev
