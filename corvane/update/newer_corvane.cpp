/*
 * Asks the release server for its newest Corvane document and turns the reply into an offer or
 * none. The given address supplies only scheme and host, since both the query path and the
 * fallback page replace its path. A reply passes the status checks, the capped read, the parser,
 * the platform lookup and the version comparison in that order.
 */
#include "corvane/update/newer_corvane.hpp"

#include "ambrel/report.hpp"
#include "corvane/update/release.hpp"
#include "corvane/update/version.hpp"
#include "platform/http/url_resolve.hpp"

namespace corvane::update {

namespace http = platform::http;
using ambrel::fail;
using ambrel::with_context;

namespace {

// Only an absolute http(s) address is offered to be opened in the browser.
std::string page_address(const std::string& page, const http::Url& base) {
  try {
    return http::Url::parse(page).str();
  } catch (const http::HttpError&) {
    return http::resolve_url(base, "/corvane").str();
  }
}

}  // namespace

Task<std::optional<NewerCorvane>> check_for_newer_corvane(std::string update_url) {
  const http::Url base = http::Url::parse(update_url);
  const http::Url query = http::resolve_url(base, "/api/v1/corvane/latest");

  http::StreamingClient client = http_client();
  http::ResponseStream reply = co_await with_context("asking for the newest Corvane", get(client, query.str()));
  // Tested before the general status check, which would turn this ordinary "nothing offered" into
  // a failure.
  if (reply.status() == 404) co_return std::nullopt;
  if (reply.status() < 200 || reply.status() > 299) fail(answered(query.str(), reply.status()));
  const std::string body = co_await with_context("the Corvane release info is malformed", read_document(reply));
  const settings::Latest latest =
      with_context("the Corvane release info is malformed", [&] { return settings::read_latest(body); });

  const auto entry = latest.downloads.find(std::string(PLATFORM_KEY));
  if (entry == latest.downloads.end()) co_return std::nullopt;
  if (compare_versions(entry->second.version, CORVANE_VERSION) != std::strong_ordering::greater) co_return std::nullopt;
  co_return NewerCorvane{entry->second.version, page_address(latest.page, base)};
}

}  // namespace corvane::update
