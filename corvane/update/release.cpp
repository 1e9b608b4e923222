/*
 * Sends GET requests to the release server and reads its documents under a size cap. http_client
 * sets the redirect and time policy, release_request adds the User-Agent, and get joins the two
 * into one awaited reply. fetch_halvex_release runs the whole chain: request, status, body, parse,
 * then the checks on the address and digest it hands out.
 */
#include "corvane/update/release.hpp"

#include <algorithm>

#include "ambrel/report.hpp"
#include "corvane/update/version.hpp"
#include "platform/bytes.hpp"
#include "platform/http/url_resolve.hpp"

namespace corvane::update {

namespace http = platform::http;
using ambrel::fail;
using ambrel::with_context;

namespace {

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return platform::hex_digit_value(c).has_value(); });
}

}  // namespace

// The request is built inside the task, so that an invalid address fails like a refused
// connection does.
Task<http::ResponseStream> get(http::StreamingClient client, std::string address) {
  co_return co_await client.send(release_request(address));
}

http::StreamingClient http_client(Fetch fetch) {
  http::StreamingConfig config;
  config.refuse_https_downgrade = true;
  // Drops the whole-request limit, which would cut off a large file on a slow line; the other
  // limits stay as the client sets them.
  if (fetch == Fetch::Download) config.limits.total.reset();
  return http::StreamingClient::build(std::move(config));
}

http::Request release_request(std::string_view address) {
  http::Request request(http::Method::Get, address);
  request.headers.insert("User-Agent", USER_AGENT);
  return request;
}

std::string answered(std::string_view address, int status) {
  return fmt::format("{} answered {} {}", address, status, http::reason_phrase(status));
}

// The reply is held by reference across suspensions, so the caller must keep it alive until the
// task ends.
Task<std::string> read_document(http::ResponseStream& reply) {
  std::string body;
  while (std::optional<http::Bytes> piece = co_await reply.next()) {
    // Compares with the room left instead of adding sizes. The body never exceeds the cap, so the
    // subtraction cannot wrap: with 1,048,000 of 1,048,576 bytes read, a piece of 576 fits and one
    // of 577 fails before it is appended.
    if (piece->size() > MAX_DOCUMENT_SIZE - body.size()) {
      fail(fmt::format("the document is longer than {} bytes", MAX_DOCUMENT_SIZE));
    }
    body.append(piece->begin(), piece->end());
  }
  co_return body;
}

Task<settings::Release> fetch_halvex_release(std::string address) {
  http::StreamingClient client = http_client();
  http::ResponseStream reply = co_await with_context("asking for the newest Halvex", get(client, address));
  // Checked before the body is read, so that an error page is reported by its status and not as
  // malformed release info.
  if (reply.status() < 200 || reply.status() > 299) fail(answered(address, reply.status()));
  const std::string body = co_await with_context("the release info is malformed", read_document(reply));
  settings::Release release = with_context("the release info is malformed", [&] { return settings::read_release(body); });

  release.url = http::resolve_url(http::Url::parse(address), release.url).str();
  if (!is_sha256_hex(release.sha256)) fail("the release has no valid SHA-256");
  co_return release;
}

}  // namespace corvane::update
