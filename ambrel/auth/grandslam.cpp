/*
 * Builds the requests for the sign-in service, sends them through one HTTP client and reads the
 * property lists that come back. create() makes the client, fetches the URL bag with it and stores
 * both in an object that its const methods only read. send_plist_request() then posts a document,
 * waits and repeats on 429 when given a budget, and passes the final reply to
 * read_response_payload(). The status inside that payload is a separate step,
 * grandslam_check_error(), which the caller has to run. The free reader functions split receiving
 * a body from parsing it, so each failure carries its own context.
 */
#include "ambrel/auth/grandslam.hpp"

#include <cstring>

#include <fmt/format.h>

#include "ambrel/auth/middleware.hpp"
#include "ambrel/auth/retry_pacing.hpp"
#include "ambrel/data/apple_certificates.hpp"
#include "ambrel/error.hpp"
#include "ambrel/report.hpp"
#include "ambrel/util/plist.hpp"
#include "platform/async/runtime.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/log/log.hpp"
#include "platform/text/cut.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::auth::grandslam {

namespace plist = platform::plist;
using util::plist::plist_get_string;

namespace {

constexpr std::string_view kGrandSlamLogTarget = "ambrel::auth::grandslam";

// A reply body as the property-list reader takes it: a binary property list as its bytes
// (decoding those as text would ruin them), anything else as text in the reply's charset.
struct ReplyBody {
  // Filled only when `binary` is true; otherwise the body is in `text` and this stays empty.
  http::Bytes bytes;
  std::string text;
  bool binary = false;
};

ReplyBody read_reply_body(const http::Response& reply) {
  const http::Bytes& bytes = reply.bytes();
  // The length test comes first so that memcmp never reads past a short body. A body starting
  // "bplist00" is kept as bytes, while "<?xml" or an empty body goes on as text.
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0) return {bytes, {}, true};
  return {{}, reply.text(), false};
}

Dictionary parse_reply_body(const ReplyBody& body) {
  // The span only points into `body`, so `body` must outlive the parse. Both branches name the
  // span type because the conditional operator needs one common type.
  std::span<const std::uint8_t> bytes =
      body.binary ? std::span<const std::uint8_t>(body.bytes)
                  : std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.text.data()), body.text.size());
  plist::Value root = plist::parse(bytes);
  // as_dict() gives null for any other root kind, such as an array, which then becomes a
  // ParseError naming that kind. Moving out is fine because `root` is local.
  if (Dictionary* dict = root.as_dict()) return std::move(*dict);
  throw plist::ParseError("property list root is " + std::string(root.kind_name()) + ", expected Dictionary");
}

// What the report shows of a reply that did not parse.
std::string reply_text(const ReplyBody& body) {
  return body.binary ? platform::text::utf8_lossy(body.bytes) : body.text;
}

// A 429 whose Retry-After asks for longer than the pacing waits: the wait and the
// service's own words, if its body has any that can be read.
[[noreturn]] void fail_too_many_requests(const http::Response& reply, std::uint64_t asked) {
  std::string text = fmt::format("Received 429 Too Many Requests, the service asks to wait {} seconds", asked);
  std::string words;
  try {
    // quoted_reply returns a string of its own, so `words` does not depend on the text being
    // trimmed here. Blank or unreadable bodies leave it empty, and the message then ends after the
    // seconds.
    words = quoted_reply(platform::text::trim_unicode_space(reply.text()));
  } catch (...) {
    // A body that could not be received: the wait alone says what is needed.
  }
  if (!words.empty()) text += ": " + words;
  fail(std::move(text));
}

std::string_view media_type(HeaderKind kind) { return kind == HeaderKind::Plist ? "text/x-xml-plist" : "application/json"; }

}  // namespace

http::HeaderMap grandslam_headers(HeaderKind kind, std::string_view client_info, std::string_view user_agent) {
  http::HeaderMap headers;
  headers.insert("Content-Type", media_type(kind));
  headers.insert("Accept", media_type(kind));
  headers.insert("X-Mme-Client-Info", client_info);
  headers.insert("User-Agent", user_agent);
  headers.insert("X-Xcode-Version", kXcodeVersion);
  headers.insert("X-Apple-App-Info", kAppInfo);
  headers.insert("Connection", "close");
  return headers;
}

http::HttpClient GrandSlamClient::build_http_client(bool /*debug*/, const std::optional<std::string>& url_prefix) {
  http::ClientConfig config;
  // The root is added through extra_roots, so the header's promise that the system's store still
  // counts depends on this field adding to it rather than replacing it.
  config.extra_roots = {platform::crypto::Certificate::from_der(data::apple_root_ca_der)};
  config.title_case_headers = true;
  config.max_redirects = 10;
  config.redirect_https_only = true;  // tokens never follow a redirect down to plain http
  if (url_prefix) config.middleware.push_back(std::make_shared<middleware::UrlPrefixMiddleware>(*url_prefix));
  return http::HttpClient::build(std::move(config));
}

Task<std::shared_ptr<const GrandSlamClient>> GrandSlamClient::create(anisette::AnisetteClientInfo info, bool debug,
                                                                     std::optional<std::string> url_prefix) {
  // The client has to exist before the bag, because the lookup is sent through it and so passes
  // the same URL prefix middleware as later requests.
  http::HttpClient client = with_context("Failed to build HTTP client", [&] { return build_http_client(debug, url_prefix); });
  LOG_DEBUG(kGrandSlamLogTarget, "Fetching URL bag from GrandSlam");
  http::Request lookup(http::Method::Get, "https://" + std::string(kSignInHost) + "/grandslam/GsService2/lookup");
  lookup.headers = grandslam_headers(HeaderKind::Plist, info.client_info, info.user_agent);
  // The status is not checked: whatever body comes back is read.
  http::Response reply = co_await with_context("Failed to fetch URL Bag", client.send(std::move(lookup)));
  Dictionary urls = read_url_bag(reply);
  // The constructor is private, so std::make_shared could not call it. `info` is moved only here,
  // since the lookup headers above still read it.
  co_return std::shared_ptr<const GrandSlamClient>(new GrandSlamClient(std::move(info), std::move(urls), std::move(client)));
}

http::HeaderMap GrandSlamClient::headers(HeaderKind kind) const {
  return grandslam_headers(kind, client_info_, user_agent_);
}

http::Request GrandSlamClient::request(http::Method method, std::string_view url, HeaderKind kind) const {
  http::HeaderMap set = headers(kind);
  http::Request request(method, url);
  request.headers = std::move(set);
  return request;
}

// These six differ only in method and header kind; the kind sets Content-Type and Accept alike, so
// a JSON request also asks for a JSON reply.
http::Request GrandSlamClient::get(std::string_view url) const { return request(http::Method::Get, url, HeaderKind::Plist); }
http::Request GrandSlamClient::post(std::string_view url) const { return request(http::Method::Post, url, HeaderKind::Plist); }
http::Request GrandSlamClient::patch(std::string_view url) const { return request(http::Method::Patch, url, HeaderKind::Plist); }
http::Request GrandSlamClient::get_json(std::string_view url) const { return request(http::Method::Get, url, HeaderKind::Json); }
http::Request GrandSlamClient::put_json(std::string_view url) const { return request(http::Method::Put, url, HeaderKind::Json); }
http::Request GrandSlamClient::post_json(std::string_view url) const { return request(http::Method::Post, url, HeaderKind::Json); }

std::string GrandSlamClient::get_url(std::string_view key) const {
  return with_context("Unable to find key in URL bag", [&] { return plist_get_string(url_bag_, key); });
}

Task<Dictionary> GrandSlamClient::send_plist_request(std::string url, const Dictionary& body,
                                                     std::optional<http::HeaderMap> extra_headers,
                                                     std::optional<std::uint32_t> retry_budget) const {
  // The body may carry the sign-in's proof or tokens: the document and each request's
  // copy of it are secrets, wiped when the exchange and each transfer end.
  const platform::crypto::Secret<plist::Value> root{plist::Value(body)};
  // Serialised once, outside the loop, so every attempt sends the same document.
  const platform::crypto::SecretString document = plist::to_xml_secret(root.get());
  const RetryPacing pacing = retry_pacing();
  const std::chrono::milliseconds second = retry_after_unit();
  // `retry` counts the waits already made, starting at 0, and is passed to retry_delay; the
  // remaining budget is tracked separately in *retry_budget.
  for (std::uint32_t retry = 0;; ++retry) {
    http::Request request = post(url);
    // Applied after the fixed set so that the caller's value wins when both hold the same name.
    if (extra_headers) request.headers.extend(*extra_headers);
    // Each attempt needs its own copy because send() consumes the request together with its body.
    request.set_body(document.clone());
    http::Response reply = co_await with_context("Failed to send grandslam request", send(std::move(request)));

    if (retry_budget && reply.status() == 429) {
      const std::optional<std::uint64_t> asked = retry_after_seconds(reply.headers().get("retry-after"));
      // Tested before the budget, so an overlong wait is reported as such even when no retries are
      // left. `*asked` relies on retry_after_too_long being false when there is no Retry-After
      // value.
      if (retry_after_too_long(pacing, asked)) fail_too_many_requests(reply, *asked);
      // The budget counts retries, not requests: with 2, the first and second 429 are each
      // followed by a wait, and a third 429 fails here after three POSTs in all.
      if (*retry_budget == 0) fail("Received 429 Too Many Requests, no retries left");
      LOG_WARN(kGrandSlamLogTarget, "Received 429 Too Many Requests, retrying request ({} retries left)", *retry_budget);
      *retry_budget -= 1;
      // A server that asks for fewer requests gets them spaced, never a burst.
      const std::chrono::milliseconds delay = retry_delay(pacing, retry, asked, second);
      co_await platform::async::sleep_for(delay);
      continue;
    }
    // A 429 gets this far only when no budget was given; with one, the block above has either
    // looped or thrown.
    with_context("Received error response from grandslam", [&] { reply.error_for_status(); });

    co_return read_response_payload(reply);
  }
}

std::string quoted_reply(std::string_view body) { return platform::text::cut_with_ellipsis(body, kMaxQuotedReplyBytes); }

Dictionary read_plist_reply(const http::Response& reply, std::string read_context, std::string parse_context) {
  // Receiving and parsing are wrapped separately so that a broken transfer and a malformed
  // document are reported with different contexts.
  ReplyBody body = with_context(std::move(read_context), [&] { return read_reply_body(reply); });
  return with_context(std::move(parse_context), [&] { return parse_reply_body(body); });
}

Dictionary read_url_bag(const http::Response& reply) {
  Dictionary bag = read_plist_reply(reply, "Failed to read URL Bag response text", "Failed to parse URL Bag plist");
  // A missing "urls" and one that is not a dictionary both end as null, and so share one error.
  Dictionary* urls = bag.find("urls") ? bag.find("urls")->as_dict() : nullptr;
  if (!urls) fail("URL Bag plist missing 'urls' dictionary");
  return std::move(*urls);
}

Dictionary read_response_payload(const http::Response& reply) {
  ReplyBody body = with_context("Failed to read grandslam response as text", [&] { return read_reply_body(reply); });
  Dictionary envelope;
  // Caught by hand instead of through with_context because the reply text has to be attached as
  // well; Report::current() keeps the parse error as the cause.
  try {
    envelope = parse_reply_body(body);
  } catch (...) {
    throw Report("Failed to parse grandslam response plist")
        .caused_by(Report::current())
        .attach(std::make_shared<util::plist::SensitiveTextAttachment>(reply_text(body)));
  }
  Dictionary* payload = envelope.find("Response") ? envelope.find("Response")->as_dict() : nullptr;
  if (!payload) {
    // `payload` points into `envelope`, so the envelope may be moved into the attachment only on
    // this path, where `payload` is null.
    throw Report("grandslam response missing 'Response'")
        .attach(std::make_shared<util::plist::SensitivePlistAttachment>(std::move(envelope)));
  }
  return std::move(*payload);
}

Dictionary client_provided_data(const anisette::AnisetteData& data) {
  // The flags are the strings "true" and "false", not property-list booleans.
  Dictionary cpd{
      {"bootstrap", "true"}, {"icscrec", "true"}, {"loc", "en_US"},
      {"pbe", "false"},      {"prkgen", "true"},  {"svct", "iCloud"},
  };
  for (const auto& [name, value] : data.base_headers()) cpd.set(name, value);
  return cpd;
}

Dictionary grandslam_check_error(Dictionary payload) {
  const Dictionary* status = payload.get_dict("Status");
  // `s` and `message` refer into `payload`, so they must not be used once it has been moved out.
  // When "Status" exists, only it is consulted: {"Status": {"ec": 0}, "ec": 5} passes, while
  // {"ec": 5} alone fails with code 5.
  const Dictionary& s = status ? *status : payload;
  // The typed lookups accept exactly what the getters accept; a code that is missing, not
  // a signed integer or 0 is success, a missing message "Unknown error".
  std::optional<std::int64_t> code = s.get_signed("ec");
  if (!code || *code == 0) return payload;
  const std::string* message = s.get_string("em");
  fail(SideloadError::auth_with_message(*code, message ? *message : "Unknown error"));
}

}  // namespace ambrel::auth::grandslam
