#pragma once
// DeveloperSession: an open session with Apple's developer services. Requests are
// property-list POSTs to
//   https://developerservices2.apple.com/services/QH65B2/{platform/}{operation}.action?clientId=XABBG36SBA
// whose body starts with the envelope (clientId, protocolVersion, a fresh upper-case
// requestId, userLocale), sent with the sign-in client's fixed headers, fresh anisette
// headers, the app token and the account's adsid. Replies are read with the strict record
// readers of record.hpp. A non-zero "resultCode" becomes SideloadError::DeveloperError,
// carried as the error value of a report so that callers can find it by its code.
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
#include "ambrel/dev/record.hpp"
#include "ambrel/dev/teams.hpp"
#include "ambrel/error.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"
#include "platform/plist/value.hpp"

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

class DeveloperSession {
 public:
  using GrandSlamClient = auth::grandslam::GrandSlamClient;
  using AnisetteDataGenerator = anisette::AnisetteDataGenerator;

  // From what a successful sign-in holds: the text of the app token for
  // "com.apple.gs.xcode.auth" (never renewed), the account's adsid, the sign-in client
  // and a copy of the account's anisette holder.
  DeveloperSession(std::string app_token, std::string adsid, std::shared_ptr<const GrandSlamClient> client,
                   AnisetteDataGenerator anisette);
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
