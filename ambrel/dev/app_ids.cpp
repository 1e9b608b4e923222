/*
 * Manages a team's app IDs, switches on their capabilities and downloads their provisioning
 * profiles. Most operations post property-list fields through the session's shared request
 * methods, and a downloaded profile is checked before it is handed back. The increased-memory
 * capability takes another path: a JSON PATCH to the app ID's own resource, built by bundle_id_url
 * and increased_memory_body and judged by HTTP status alone. An AppId obtained from listing or
 * adding supplies the app_id_id that the later calls send.
 */
#include "ambrel/dev/app_ids.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ambrel/dev/developer_session.hpp"
#include "ambrel/util/plist.hpp"
#include "sealwright/profile.hpp"
#include "platform/http/url.hpp"
#include "platform/text/quote.hpp"

namespace ambrel::dev {

namespace {

// What signing later embeds: a profile of a sane size that decodes as one.
void check_profile(const TeamProvisioningProfile& profile) {
  // Exactly 1048576 bytes still pass. The size is tested first, so an oversized profile never
  // reaches the decoder.
  if (profile.encoded_profile.size() > max_profile_size) {
    fail(fmt::format("Provisioning profile {} is {} bytes long, more than {} allowed", profile.uuid,
                     profile.encoded_profile.size(), max_profile_size));
  }
  // The decoded value is dropped; what counts is whether decoding throws.
  with_context(fmt::format("Provisioning profile {} is not a signed property list", profile.uuid),
               [&] { sealwright::decode_provisioning_profile(profile.encoded_profile); });
}

}  // namespace

std::string bundle_id_url(std::string_view app_id_id) {
  // Percent-encoding keeps "." as it is, so the dot segments (and the empty id) would still
  // move the target to another resource: they are refused.
  if (app_id_id.empty() || app_id_id == "." || app_id_id == "..") {
    fail(fmt::format("App ID id {} does not name a resource", platform::text::debug_quote(app_id_id)));
  }
  return fmt::format("https://{}/services/v1/bundleIds/{}", developer_services_host,
                     platform::http::percent_encode(app_id_id));
}

std::string display_name(std::string_view name) {
  // For example, "My App 2!" becomes "MyApp2", while a name made only of Chinese characters leaves
  // nothing and becomes "App".
  std::string kept = util::plist::keep_ascii_alphanumeric(name);
  return kept.empty() ? "App" : kept;
}

Task<AppIdList> DeveloperSession::list_app_ids(DeveloperTeam team,
                                               std::optional<DevicePlatform> platform) const {
  // The quota belongs to the reply as a whole, so the full dictionary is fetched instead of the
  // value under one key. A developer error therefore fails here, before any record is read.
  plist::Dictionary reply = co_await with_context(
      "Failed to list developer app IDs",
      send_request_checked(operation_url("listAppIds", platform), team_fields(team)));
  try {
    co_return read_record<AppIdList>(reply);
  } catch (const plist::ParseError& e) {
    // The reply is declared outside the try block, so it still exists here and can be moved into
    // the report as its attachment.
    throw Report(fmt::format("Failed to deserialize app id response: {}", e.what()))
        .attach(std::make_shared<util::plist::SensitivePlistAttachment>(std::move(reply)));
  }
}

Task<AppId> DeveloperSession::add_app_id(DeveloperTeam team, std::string identifier, std::string name,
                                         std::optional<DevicePlatform> platform) const {
  plist::Dictionary fields{
      {"teamId", team.team_id}, {"identifier", std::move(identifier)}, {"name", display_name(name)}};
  co_return co_await with_context(
      "Failed to add developer app ID",
      send_request_for<AppId>(operation_url("addAppId", platform), std::move(fields), "appId"));
}

Task<AppId> DeveloperSession::update_app_id(DeveloperTeam team, AppId app_id,
                                            plist::Dictionary features,
                                            std::optional<DevicePlatform> platform) const {
  plist::Dictionary fields{{"teamId", team.team_id}, {"appIdId", app_id.app_id_id}};
  // Features are set last, as top-level fields: {"APG3427HIY": true} gives teamId, appIdId,
  // APG3427HIY. A feature key equal to one of the first two would replace its value.
  for (const auto& [key, value] : features) fields.set(key, value);
  co_return co_await with_context(
      "Failed to update developer app ID",
      send_request_for<AppId>(operation_url("updateAppId", platform), std::move(fields), "appId"));
}

Task<TeamProvisioningProfile> DeveloperSession::download_team_provisioning_profile(
    DeveloperTeam team, AppId app_id, std::optional<DevicePlatform> platform) const {
  constexpr const char* context = "Failed to download provisioning profile";
  plist::Dictionary fields{{"teamId", team.team_id}, {"appIdId", app_id.app_id_id}};
  auto profile = co_await with_context(
      context, send_request_for<TeamProvisioningProfile>(operation_url("downloadTeamProvisioningProfile", platform),
                                                         std::move(fields), "provisioningProfile"));
  // Runs only once the download has succeeded, under the same context text, so a caller sees one
  // failure message whether the request or the profile was bad.
  with_context(context, [&] { check_profile(profile); });
  co_return profile;
}

// The parameters are references kept by the coroutine, so the caller must keep all three objects
// alive until the task has finished.
Task<void> ensure_app_groups_feature(const DeveloperSession& session, const DeveloperTeam& team, AppId& app_id) {
  if (util::plist::plist_get_bool(app_id.features, app_groups_feature)) co_return;
  plist::Dictionary features;
  features.set(std::string(app_groups_feature), true);
  // No platform is passed, so the request goes to the iOS address.
  AppId updated = co_await session.update_app_id(team, app_id, std::move(features));
  // Only the features are taken over; the other fields of the caller's record stay as they were,
  // and a failed update leaves the record untouched.
  app_id.features = std::move(updated.features);
}

std::string increased_memory_body(const AppId& app_id, const DeveloperTeam& team) {
  using json = nlohmann::ordered_json;
  // The ordered JSON type keeps members as written here, so moving a line changes the bytes sent.
  // json::array() makes "settings" an empty list, where empty braces would not say so.
  json capability = {
      {"relationships", {{"capability", {{"data", {{"id", "INCREASED_MEMORY_LIMIT"}, {"type", "capabilities"}}}}}}},
      {"type", "bundleIdCapabilities"},
      {"attributes", {{"settings", json::array()}, {"enabled", true}}},
  };
  json body = {{"data",
                {
                    {"relationships", {{"bundleIdCapabilities", {{"data", json::array({capability})}}}}},
                    {"id", app_id.app_id_id},
                    {"attributes",
                     {
                         {"hasExclusiveManagedCapabilities", false},
                         {"teamId", team.team_id},
                         {"bundleType", "bundle"},
                         {"identifier", app_id.identifier},
                         {"seedId", team.team_id},
                         {"name", app_id.name},
                     }},
                    {"type", "bundleIds"},
                }}};
  // Writes compact output with non-ASCII characters left as UTF-8. The replace handler turns
  // invalid UTF-8, say in the app's name, into U+FFFD; the default handler would throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Task<void> DeveloperSession::enable_increased_memory_limit(AppId app_id, DeveloperTeam team) const {
  // send_request is not used because it would add the property-list envelope and expect a property
  // list back; the authentication headers are therefore fetched here.
  http::HeaderMap headers = co_await with_context("Failed to get anisette headers", add_auth_headers());
  headers.insert("Content-Type", "application/vnd.api+json");
  headers.insert("Accept", "application/vnd.api+json");
  // An id that bundle_id_url refuses ends the operation here, before anything is sent to change
  // the app ID.
  http::Request request = client_->patch(bundle_id_url(app_id.app_id_id));
  request.headers.extend(headers);
  request.set_body(increased_memory_body(app_id, team));
  const http::Response response =
      co_await with_context("Failed to request increased memory entitlement", execute(std::move(request)));
  if (response.status() >= 400 && response.status() <= 599) {
    with_context("Failed to add increased memory entitlement", [&] { response.error_for_status(); });
  }
}

}  // namespace ambrel::dev
