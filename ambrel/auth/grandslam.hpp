#pragma once
// The client of Apple's sign-in service (GrandSlam): the one HTTP client through which
// every request to Apple goes, the URL bag fetched when the client is made, the fixed
// header set and the request builders, and the property-list exchange with its status
// check. Immutable once made and shared read-only (std::shared_ptr<const ...>) by the
// account, the anisette provisioning and the developer-services session.
//
//   auto gs = co_await GrandSlamClient::create(client_info, false, std::nullopt);
//   plist::Dictionary payload = co_await gs->send_plist_request(gs->get_url("gsService"), body, {}, 10);
//   grandslam_check_error(payload);
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ambrel/anisette/data.hpp"
#include "ambrel/anisette/provisioning_relay.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"
#include "platform/plist/value.hpp"

namespace ambrel::auth::grandslam {

namespace http = platform::http;
using platform::async::Task;
using platform::plist::Dictionary;

// Apple's sign-in service; the URL bag is at "https://" + host + "/grandslam/GsService2/lookup".
inline constexpr std::string_view kSignInHost = "gsa.apple.com";
inline constexpr std::string_view kXcodeVersion = "27.0 (27A5218g)";
inline constexpr std::string_view kAppInfo = "com.apple.gs.xcode.auth";
// How much of a reply body a failure text quotes: enough for the service's words (a
// two-factor challenge reply, some 450 bytes, still shows whole), never a whole page (or
// a 16 MiB body) in the activity log.
inline constexpr std::size_t kMaxQuotedReplyBytes = 512;

enum class HeaderKind { Plist, Json };

// Also the relay through which anisette provisioning reaches Apple.
class GrandSlamClient : public anisette::ProvisioningRelay {
 public:
  // Builds the HTTP client and fetches the URL bag. Fails with "Failed to build HTTP
  // client", "Failed to fetch URL Bag", "Failed to read URL Bag response text", "Failed
  // to parse URL Bag plist" or "URL Bag plist missing 'urls' dictionary"; a client_info
  // or user_agent that is no valid header value fails before anything is sent, with the
  // HTTP library's "failed to parse header value".
  static Task<std::shared_ptr<const GrandSlamClient>> create(anisette::AnisetteClientInfo info, bool debug,
                                                             std::optional<std::string> url_prefix);

  // Apple Root CA trusted beside the system's store, title-case names over HTTP/1.1, at
  // most 10 redirects and never away from https, and a UrlPrefixMiddleware when a prefix
  // is given. `debug` changes nothing: certificates are always verified and nothing on
  // the wire is logged. Throws the HTTP library's build error.
  static http::HttpClient build_http_client(bool debug, const std::optional<std::string>& url_prefix);

  // The fixed header set of the kind. Throws HttpError (InvalidHeaderValue).
  http::HeaderMap headers(HeaderKind kind) const;

  // A request to `url` with the header set of its kind; the caller may add headers (a
  // later one replaces one of the same name) and a body, then send it with send().
  http::Request get(std::string_view url) const;
  http::Request post(std::string_view url) const;
  http::Request patch(std::string_view url) const;
  http::Request get_json(std::string_view url) const;
  http::Request put_json(std::string_view url) const;
  http::Request post_json(std::string_view url) const;

  // Through the client's middleware chain.
  Task<http::Response> send(http::Request request) const { return client_.send(std::move(request)); }

  // The address under `key` in the URL bag. Fails with "Unable to find key in URL bag"
  // over the getter's "Plist missing string for key '{}'".
  std::string get_url(std::string_view key) const override;

  // POSTs `body` as an XML property list and yields the reply's "Response" dictionary,
  // without the status check. `extra_headers` are applied to the header set (replacing
  // same-named ones). With a retry budget, HTTP 429 is retried after retry_pacing()'s wait
  // while the budget lasts, unless its Retry-After asks for a longer wait than the pacing
  // allows: then it fails at once with "Received 429 Too Many Requests, the service asks
  // to wait {} seconds" and the reply's words (quoted_reply). Without a budget a 429 is an
  // error status like any other.
  Task<Dictionary> send_plist_request(std::string url, const Dictionary& body,
                                      std::optional<http::HeaderMap> extra_headers,
                                      std::optional<std::uint32_t> retry_budget) const override;

  const std::string& client_info() const { return client_info_; }
  const std::string& user_agent() const { return user_agent_; }
  const Dictionary& url_bag() const { return url_bag_; }
  const http::HttpClient& http_client() const { return client_; }

 private:
  GrandSlamClient(anisette::AnisetteClientInfo info, Dictionary url_bag, http::HttpClient client)
      : client_info_(std::move(info.client_info)), user_agent_(std::move(info.user_agent)),
        url_bag_(std::move(url_bag)), client_(std::move(client)) {}
  http::Request request(http::Method method, std::string_view url, HeaderKind kind) const;

  std::string client_info_;
  std::string user_agent_;
  Dictionary url_bag_;
  http::HttpClient client_;
};

// The header set of a kind made from the two client-information values. Throws
// HttpError (InvalidHeaderValue) for a value with a control character.
http::HeaderMap grandslam_headers(HeaderKind kind, std::string_view client_info, std::string_view user_agent);

// The readers of Apple's replies, after the status has been dealt with. A binary property
// list is read from its bytes, anything else as text in the reply's charset.
// The body as a property-list dictionary: a failure to receive it gets the context
// `read_context`, a body that is no property-list dictionary `parse_context`.
Dictionary read_plist_reply(const http::Response& reply, std::string read_context, std::string parse_context);
// The "urls" dictionary of a URL-bag reply: fails with "Failed to read URL Bag response
// text", "Failed to parse URL Bag plist" or "URL Bag plist missing 'urls' dictionary".
Dictionary read_url_bag(const http::Response& reply);
// The "Response" dictionary of a reply envelope: fails with "Failed to read grandslam
// response as text", "Failed to parse grandslam response plist" (the reply text
// attached) or "grandslam response missing 'Response'" (the reply attached); both
// attachments are sensitive.
Dictionary read_response_payload(const http::Response& reply);

// A reply body as failure texts quote it: at most kMaxQuotedReplyBytes of it, cut at a
// code point and ended with "…" when longer.
std::string quoted_reply(std::string_view body);

// The client-provided data ("cpd") of a sign-in request: six fixed entries, then the
// anisette data's base headers.
Dictionary client_provided_data(const anisette::AnisetteData& data);

// Yields `payload` unchanged unless its status ("Status", else the payload itself) holds
// a non-zero signed "ec": then fails with SideloadError::AuthWithMessage (the code, "em"
// or "Unknown error").
Dictionary grandslam_check_error(Dictionary payload);

}  // namespace ambrel::auth::grandslam
