/*
 * Opens a session from a signed-in account and carries its requests to the developer services. An
 * operation's fields are merged into the envelope by request_body, authentication headers are
 * added, and the parsed reply comes back from send_request together with any developer error.
 * send_request_checked turns that error into a failure at once, whereas the typed reader prefers a
 * readable value and calls fail_extraction only without one. Token, adsid and client stay fixed
 * while requests run; the anisette holder is the shared state that changes, and a mutex guards it.
 */
#include "ambrel/dev/developer_session.hpp"

#include <fmt/format.h>

#include "ambrel/auth/apple_account.hpp"
#include "ambrel/dev/reply.hpp"
#include "ambrel/util/plist.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/log/log.hpp"

namespace ambrel::dev {

namespace {

constexpr std::string_view kDeveloperSessionLogTarget = "ambrel::dev::developer_session";

// The developer error a reply carries, logged; none for a missing, non-integer or zero code.
std::optional<SideloadError> developer_error_of(const plist::Dictionary& reply) {
  const ReplyOutcome outcome = read_reply_outcome(reply);
  switch (outcome.kind) {
    case ReplyOutcome::Kind::NoResultCode:
      LOG_WARN(kDeveloperSessionLogTarget, "No resultCode in developer request response");
      return std::nullopt;
    case ReplyOutcome::Kind::Success: return std::nullopt;
    // Only a refusal goes on to the logging and the error below; the other outcomes have already
    // returned.
    case ReplyOutcome::Kind::Refused: break;
  }
  // The result string appears only in the log; the error built next carries just the code and the
  // message.
  LOG_ERROR(kDeveloperSessionLogTarget, "Developer request returned error code {}: {} ({})", outcome.code, outcome.message,
            outcome.result_string);
  return SideloadError::developer_error(outcome.code, outcome.message);
}

}  // namespace

// Each non-empty segment brings its own trailing slash, so an unspecified platform leaves no empty
// segment in the path.
std::string_view platform_segment(std::optional<DevicePlatform> platform) {
  switch (platform.value_or(DevicePlatform::Ios)) {
    case DevicePlatform::Unspecified: return "";
    case DevicePlatform::Ios: return "ios/";
    case DevicePlatform::TvOs: return "tvos/";
    case DevicePlatform::WatchOs: return "watchos/";
  }
  // Reached only by a value outside the enumerators, which is treated as iOS.
  return "ios/";
}

// With no platform, "listAppIds" gives a path ending in "QH65B2/ios/listAppIds.action"; with
// Unspecified the "ios/" part disappears. The operation is inserted without encoding, so it must
// already be valid in a path.
std::string operation_url(std::string_view operation, std::optional<DevicePlatform> platform) {
  return fmt::format("https://{}/services/{}/{}{}.action?clientId={}", developer_services_host,
                     developer_protocol_version, platform_segment(platform), operation, developer_client_id);
}

// A null pointer means no fields and yields the envelope alone. Each call draws a new requestId,
// so a body should be built once per request.
plist::Dictionary request_body(const plist::Dictionary* fields) {
  plist::Dictionary body{
      {"clientId", std::string(developer_client_id)},
      {"protocolVersion", std::string(developer_protocol_version)},
      {"requestId", platform::crypto::random_uuid_upper()},
      {"userLocale", plist::Array{"en_US"}},
  };
  if (fields) {
    for (const auto& [key, value] : *fields) body.set(key, value);
  }
  return body;
}

plist::Dictionary team_fields(const DeveloperTeam& team) { return plist::Dictionary{{"teamId", team.team_id}}; }

DeveloperSession::DeveloperSession(std::string app_token, std::string adsid,
                                   std::shared_ptr<const GrandSlamClient> client, AnisetteDataGenerator anisette)
    : app_token_(std::move(app_token)), adsid_(std::move(adsid)), client_(std::move(client)),
      anisette_(std::move(anisette)) {}

// The account is held by reference across a suspension, so it must outlive the task. The new
// session copies the account's anisette holder, and later refreshes by the session do not replace
// the account's own.
Task<DeveloperSession> DeveloperSession::from_account(auth::apple_account::AppleAccount& account) {
  auth::apple_account::AppToken token =
      co_await with_context("Failed to get xcode token from Apple account", account.get_app_token("xcode.auth"));
  // Tested before the dereference on the next line; without this data there is no adsid to
  // identify the account.
  if (!account.spd) fail("SPD not available, cannot get adsid");
  std::string adsid = util::plist::plist_get_string(account.spd->get(), "adsid");
  co_return DeveloperSession(std::move(token.token), std::move(adsid), account.grandslam_client, account.anisette);
}

// A mutex cannot be copied, so this constructor is written out and the new session gets its own.
// The lambda holds the source's lock just long enough to copy the holder. As the class declares no
// move operations, moving a session copies it too.
DeveloperSession::DeveloperSession(const DeveloperSession& other)
    : app_token_(other.app_token_), adsid_(other.adsid_), client_(other.client_), anisette_([&] {
        std::lock_guard lock(other.anisette_mutex_);
        return other.anisette_;
      }()) {}

DeveloperSession& DeveloperSession::operator=(const DeveloperSession& other) {
  if (this == &other) return *this;
  // The source is copied under its lock and that lock released before the target's is taken. The
  // two are never held together, so crossed assignments between two sessions cannot deadlock on
  // them.
  AnisetteDataGenerator anisette = [&] {
    std::lock_guard lock(other.anisette_mutex_);
    return other.anisette_;
  }();
  app_token_ = other.app_token_;
  adsid_ = other.adsid_;
  client_ = other.client_;
  // This lock covers only the holder. The token, adsid and client are written outside it, so
  // assign to a session only while no operation is running on it.
  std::lock_guard lock(anisette_mutex_);
  anisette_ = std::move(anisette);
  return *this;
}

Task<http::HeaderMap> DeveloperSession::add_auth_headers() const {
  // The fetch suspends, so it runs on a copy of the holder; the mutex guards only the
  // copy in and the copy back. Two tasks that both find the data expired both fetch.
  AnisetteDataGenerator holder = [&] {
    std::lock_guard lock(anisette_mutex_);
    return anisette_;
  }();
  // If the fetch throws, the copy back below is skipped and the cached holder stays as it was.
  std::shared_ptr<const anisette::AnisetteData> data = co_await holder.get_anisette_data(client_);
  {
    std::lock_guard lock(anisette_mutex_);
    // When several tasks refresh at once, the last to arrive here determines what is cached; each
    // still uses the data it fetched itself.
    anisette_ = std::move(holder);
  }
  http::HeaderMap headers = data->header_map();
  headers.insert("X-Apple-GS-Token", app_token_);
  headers.insert("X-Apple-I-Identity-Id", adsid_);
  co_return headers;
}

Task<http::Response> DeveloperSession::execute(http::Request request) const {
  co_return co_await client_->send(std::move(request));
}

std::string DeveloperSession::read_response_text(const http::Response& response) { return response.text(); }

Task<DeveloperReply> DeveloperSession::send_request(std::string url, std::optional<plist::Dictionary> fields) const {
  const plist::Dictionary body = request_body(fields ? &*fields : nullptr);
  http::Request request = client_->post(url);
  request.set_body(plist::to_xml(plist::Value(body)));
  const http::HeaderMap auth_headers = co_await with_context("Failed to get anisette headers", add_auth_headers());
  request.headers.extend(auth_headers);
  const http::Response response = co_await execute(std::move(request));
  // The status is tested before the body is parsed, so an HTTP error page is reported as a failed
  // request and not as a malformed property list.
  if (response.status() >= 400 && response.status() <= 599) {
    with_context("Developer request failed", [&] { response.error_for_status(); });
  }
  // A binary property list is read from its bytes (as text it would be mangled), anything
  // else as text in the reply's charset.
  DeveloperReply reply{auth::grandslam::read_plist_reply(response, "Failed to read developer request response text",
                                                         "Failed to parse developer request plist"),
                       std::nullopt};
  // The error is returned beside the dictionary instead of thrown, which lets send_request_for
  // still use a value that arrived with a non-zero code.
  reply.error = developer_error_of(reply.dictionary);
  co_return reply;
}

Task<plist::Dictionary> DeveloperSession::send_request_checked(std::string url,
                                                               std::optional<plist::Dictionary> fields) const {
  DeveloperReply reply = co_await send_request(std::move(url), std::move(fields));
  if (reply.error) fail(std::move(*reply.error));
  // A member of a local variable is not moved implicitly on return, so without std::move the whole
  // dictionary would be copied.
  co_return std::move(reply.dictionary);
}

void DeveloperSession::fail_extraction(const DeveloperReply& reply, std::string_view key,
                                       const std::string* parse_error) {
  using util::plist::SensitivePlistAttachment;
  // A developer error explains a missing or odd value better than the value does.
  if (reply.error) fail(*reply.error);
  Report extraction = [&] {
    if (!parse_error) {
      // With the key absent, the whole reply is attached, showing what did arrive.
      return Report(fmt::format("Plist missing dictionary for key '{}'", key))
          .attach(std::make_shared<SensitivePlistAttachment>(reply.dictionary));
    }
    const plist::Value* value = reply.dictionary.find(key);
    // Only the value that failed to read is attached, and only if it is a dictionary. For a list
    // reply such as "certificates" the value is an array, so the attachment is an empty dictionary
    // and the parse error carries the detail.
    const plist::Dictionary* dict = value ? value->as_dict() : nullptr;
    return Report(fmt::format("Failed to deserialize plist struct for key '{}': {}", key, *parse_error))
        .attach(std::make_shared<SensitivePlistAttachment>(dict ? *dict : plist::Dictionary{}));
  }();
  // The specific report becomes the cause of a general one, so the outer text is the same for a
  // missing and an unreadable value.
  throw Report("Failed to extract developer request result").caused_by(std::move(extraction));
}

}  // namespace ambrel::dev
