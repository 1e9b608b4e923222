#pragma once
// Request middleware of the sign-in client. UrlPrefixMiddleware sends every request to a
// prefix followed by the request's whole address, percent-encoded: the way tests reach a
// loopback stand-in for Apple while production code keeps its real addresses.
#include <string>

#include "platform/http/client.hpp"

namespace ambrel::auth::middleware {

class UrlPrefixMiddleware : public platform::http::Middleware {
 public:
  explicit UrlPrefixMiddleware(std::string prefix) : prefix_(std::move(prefix)) {}

  // "https://gsa.apple.com/a?b=c" becomes prefix + "https%3A%2F%2Fgsa.apple.com%2Fa%3Fb%3Dc".
  // A prefix that does not make a valid address fails with the HTTP library's builder
  // error, and the request is not sent.
  platform::async::Task<platform::http::Response> handle(platform::http::Request request,
                                                         platform::http::Next next) const override;

  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

}  // namespace ambrel::auth::middleware
