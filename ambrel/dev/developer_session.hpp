#pragma once
// DeveloperSession: an open session with Apple's developer services. Requests are
// property-list POSTs to
//   https://developerservices2.apple.com/services/QH65B2/{platform/}{operation}.action?clientId=XABBG36SBA
// whose body starts with the envelope (clientId, protocolVersion, a fresh upper-case
// requestId, userLocale), sent with the sign-in client's fixed headers, fresh anisette
// headers, the app token and the account's adsid; plus one JSON PATCH for the
// increased-memory capability. Replies are read with the strict record
// readers of record.hpp. A non-zero "resultCode" becomes SideloadError::DeveloperError,
// carried as the error value of a report so that callers can find it by its code.
//
// Every operation fails with its own context text ("Failed to list developer teams", ...)
// over the cause; ensure_device_registered, ensure_app_group and
// list_ios_development_certs add none of their own.
//
//   dev::DeveloperSession session(token, adsid, grandslam_client, anisette_holder);
//   auto teams = co_await session.send_request_for<std::vector<dev::DeveloperTeam>>(
//       dev::operation_url("listTeams", dev::DevicePlatform::Unspecified), std::nullopt, "teams");
//
// A session is shared by the window's jobs and the install job: its operations may run
// from several tasks at once. The only state that changes is the cached anisette data,
// read and replaced under a mutex that is never held across a suspension; copies share
// the client and the anisette provider and keep their own cached data.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambrel/anisette/provider.hpp"
#include "ambrel/auth/grandslam.hpp"
#include "ambrel/dev/app_groups.hpp"
#include "ambrel/dev/app_ids.hpp"
#include "ambrel/dev/certificates.hpp"
#include "ambrel/dev/devices.hpp"
#include "ambrel/dev/record.hpp"
#include "ambrel/dev/teams.hpp"
#include "ambrel/error.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"
#include "platform/plist/value.hpp"

namespace ambrel::auth::apple_account {
class AppleAccount;
}

namespace ambrel::dev {

namespace plist = platform::plist;
namespace http = platform::http;
using platform::async::Task;

inline constexpr std::string_view developer_services_host = "developerservices2.apple.com";
inline constexpr std::string_view developer_client_id = "XABBG36SBA";
inline constexpr std::string_view developer_protocol_version = "QH65B2";

// The platform segment of an operation's address; no platform at all means Ios.
enum class DevicePlatform { Unspecified, Ios, TvOs, WatchOs };

std::string_view platform_segment(std::optional<DevicePlatform> platform);

// "https://developerservices2.apple.com/services/QH65B2/{segment}{operation}.action?clientId=XABBG36SBA"
std::string operation_url(std::string_view operation, std::optional<DevicePlatform> platform);

// The body of a request: "clientId", "protocolVersion", "requestId" (a new upper-case
// version-4 UUID) and "userLocale" first, then the operation's fields in their order; a
// field named like an envelope key replaces that value in the envelope's position.
plist::Dictionary request_body(const plist::Dictionary* fields);

// {"teamId": the team's id}: the first field of every operation but listTeams.
plist::Dictionary team_fields(const DeveloperTeam& team);

// A reply dictionary and the developer error found in it, if any.
struct DeveloperReply {
  plist::Dictionary dictionary;
  std::optional<SideloadError> error;
};

// The body of the increased-memory PATCH, byte for byte: compact JSON with its members in
// a fixed order.
std::string increased_memory_body(const AppId& app_id, const DeveloperTeam& team);
// "https://developerservices2.apple.com/services/v1/bundleIds/" + the percent-encoded id,
// so that an id from a reply cannot change the request's target; an empty id, "." and
// ".." (which name no resource of their own) are refused.
std::string bundle_id_url(std::string_view app_id_id);

// The name a new app ID or application group is registered under: the ASCII letters and
// digits of `name`, or "App" when none remain.
std::string display_name(std::string_view name);

// A profile or certificate from the service is refused above these sizes (real ones are
// a few kilobytes; a profile grows with the team's devices and certificates).
inline constexpr std::size_t max_profile_size = 1024 * 1024;
inline constexpr std::size_t max_certificate_size = 64 * 1024;

class DeveloperSession {
 public:
  using GrandSlamClient = auth::grandslam::GrandSlamClient;
  using AnisetteDataGenerator = anisette::AnisetteDataGenerator;

  // From what a successful sign-in holds: the text of the app token for
  // "com.apple.gs.xcode.auth" (never renewed), the account's adsid, the sign-in client
  // and a copy of the account's anisette holder.
  DeveloperSession(std::string app_token, std::string adsid, std::shared_ptr<const GrandSlamClient> client,
                   AnisetteDataGenerator anisette);
  // Opens the session for a signed-in account: its app token for "xcode.auth", its
  // adsid, its sign-in client and a copy of its anisette holder. Fails with "Failed to
  // get xcode token from Apple account" over the app-token error, "SPD not available,
  // cannot get adsid", or the getter's "Plist missing string for key 'adsid'".
  static Task<DeveloperSession> from_account(auth::apple_account::AppleAccount& account);
  DeveloperSession(const DeveloperSession& other);
  DeveloperSession& operator=(const DeveloperSession& other);

  // ---- The request machinery ----

  // Posts the envelope and `fields`; fails with the HTTP client's error (transport, bad
  // URL; no text added), "Failed to get anisette headers", "Developer request failed"
  // (HTTP 400 to 599, no retry), "Failed to read developer request response text" and
  // "Failed to parse developer request plist". A missing or non-integer "resultCode" is
  // logged (WARN) and taken as success; a non-zero one is logged (ERROR) and returned.
  Task<DeveloperReply> send_request(std::string url, std::optional<plist::Dictionary> fields) const;
  // The typed reply: the value under `key` read as T (a record or a vector of records),
  // even beside a developer error; otherwise the developer error, or "Failed to extract
  // developer request result" over "Plist missing dictionary for key '{}'" or "Failed to
  // deserialize plist struct for key '{}': {}".
  template <class T>
  Task<T> send_request_for(std::string url, std::optional<plist::Dictionary> fields, std::string key) const;
  // The strict reply: the whole dictionary, or the developer error.
  Task<plist::Dictionary> send_request_checked(std::string url, std::optional<plist::Dictionary> fields) const;
  // Anisette headers, "X-Apple-GS-Token" and "X-Apple-I-Identity-Id"; a value with a
  // control byte fails with the HTTP library's invalid-header-value error.
  Task<http::HeaderMap> add_auth_headers() const;
  // Through the client's middleware chain; the HTTP client's error on failure.
  Task<http::Response> execute(http::Request request) const;
  // The body as text by its Content-Type's charset (UTF-8 when none), U+FFFD for
  // invalid sequences. Throws the HTTP client's error when the body was not received.
  static std::string read_response_text(const http::Response& response);

  // ---- Teams ----
  // The account's teams in the service's order; an empty list is no error.
  Task<std::vector<DeveloperTeam>> list_teams() const;

  // ---- Devices ----
  Task<std::vector<DeveloperDevice>> list_devices(DeveloperTeam team,
                                                  std::optional<DevicePlatform> platform = std::nullopt) const;
  Task<DeveloperDevice> add_device(DeveloperTeam team, std::string name, std::string udid,
                                   std::optional<DevicePlatform> platform = std::nullopt) const;
  // Registers the device unless a listed device's number is the UDID exactly; the
  // service's code 35 (already registered) counts as success.
  Task<void> ensure_device_registered(DeveloperTeam team, std::string udid, std::string name,
                                      std::optional<DevicePlatform> platform = std::nullopt) const;

  // ---- Certificates ----
  // The records as listed; their contents are read with certificate_of_content where
  // they are used.
  Task<std::vector<DevelopmentCertificate>> list_all_development_certs(
      DeveloperTeam team, std::optional<DevicePlatform> platform = std::nullopt) const;
  // The iOS ones (is_ios_certificate), in the service's order.
  Task<std::vector<DevelopmentCertificate>> list_ios_development_certs(DeveloperTeam team) const;
  Task<void> revoke_development_cert(DeveloperTeam team, std::string serial_number,
                                     std::optional<DevicePlatform> platform = std::nullopt) const;
  // Sends the PEM request with a fresh upper-case UUID as "machineId"; a team at Apple's
  // limit is refused with DeveloperError 7460.
  Task<CertRequest> submit_development_csr(DeveloperTeam team, std::string csr_pem, std::string machine_name,
                                           std::optional<DevicePlatform> platform = std::nullopt) const;

  // ---- App IDs and profiles ----
  // A reply that does not read fails with "Failed to deserialize app id response: {}"
  // (not wrapped in "Failed to list developer app IDs").
  Task<AppIdList> list_app_ids(DeveloperTeam team, std::optional<DevicePlatform> platform = std::nullopt) const;
  // The name is sent as display_name(name).
  Task<AppId> add_app_id(DeveloperTeam team, std::string identifier, std::string name,
                         std::optional<DevicePlatform> platform = std::nullopt) const;
  // "teamId", "appIdId", then each entry of `features` as a field of its own.
  Task<AppId> update_app_id(DeveloperTeam team, AppId app_id, plist::Dictionary features,
                            std::optional<DevicePlatform> platform = std::nullopt) const;
  // The profile is at most max_profile_size bytes and decodes as a provisioning profile,
  // else the download fails.
  Task<TeamProvisioningProfile> download_team_provisioning_profile(
      DeveloperTeam team, AppId app_id, std::optional<DevicePlatform> platform = std::nullopt) const;
  // The JSON PATCH that turns on "INCREASED_MEMORY_LIMIT"; any status below 400 is
  // success. Fails with "Failed to get anisette headers", "Failed to request increased
  // memory entitlement" or "Failed to add increased memory entitlement".
  Task<void> enable_increased_memory_limit(AppId app_id, DeveloperTeam team) const;

  // ---- Application groups ----
  Task<std::vector<AppGroup>> list_app_groups(DeveloperTeam team,
                                              std::optional<DevicePlatform> platform = std::nullopt) const;
  // The name is sent as display_name(name).
  Task<AppGroup> add_app_group(DeveloperTeam team, std::string name, std::string identifier,
                               std::optional<DevicePlatform> platform = std::nullopt) const;
  // Links the group, named by its `application_group` as a single string, to the app ID.
  Task<void> assign_app_group(DeveloperTeam team, AppGroup group, AppId app_id,
                              std::optional<DevicePlatform> platform = std::nullopt) const;
  // The team's group with exactly this identifier, added first when there is none.
  Task<AppGroup> ensure_app_group(DeveloperTeam team, std::string name, std::string identifier,
                                  std::optional<DevicePlatform> platform = std::nullopt) const;

  const std::string& adsid() const { return adsid_; }
  const std::shared_ptr<const GrandSlamClient>& client() const { return client_; }

 private:
  // The failure of a typed reply whose value is missing (no parse error) or unreadable.
  [[noreturn]] static void fail_extraction(const DeveloperReply& reply, std::string_view key,
                                           const std::string* parse_error);

  std::string app_token_;
  std::string adsid_;
  std::shared_ptr<const GrandSlamClient> client_;
  mutable std::mutex anisette_mutex_;  // guards anisette_; never held across co_await
  mutable AnisetteDataGenerator anisette_;
};

// Reads a typed reply's value: one record, or an array of them.
template <class T>
struct ReplyReader;
template <Record R>
struct ReplyReader<R> {
  static R read(const plist::Value& value) { return read_record<R>(value); }
};
template <Record R>
struct ReplyReader<std::vector<R>> {
  static std::vector<R> read(const plist::Value& value) { return read_records<R>(value); }
};

template <class T>
Task<T> DeveloperSession::send_request_for(std::string url, std::optional<plist::Dictionary> fields,
                                           std::string key) const {
  DeveloperReply reply = co_await send_request(std::move(url), std::move(fields));
  const plist::Value* value = reply.dictionary.find(key);
  if (!value) fail_extraction(reply, key, nullptr);
  std::string parse_error;
  try {
    co_return ReplyReader<T>::read(*value);
  } catch (const plist::ParseError& e) {
    parse_error = e.what();
  }
  fail_extraction(reply, key, &parse_error);
}

}  // namespace ambrel::dev
