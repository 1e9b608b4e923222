/*
 * Re-addresses a request before handing it to the rest of the chain, whose reply comes back
 * unchanged.
 */
#include "ambrel/auth/middleware.hpp"

namespace ambrel::auth::middleware {

namespace http = platform::http;

platform::async::Task<http::Response> UrlPrefixMiddleware::handle(http::Request request, http::Next next) const {
  request.url = http::Url::parse(prefix_ + http::percent_encode(request.url.str()));
  co_return co_await next.run(std::move(request));
}

}  // namespace ambrel::auth::middleware
