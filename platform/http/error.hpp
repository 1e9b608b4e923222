#pragma once
// The error type of the HTTP client. Its underlying causes (a curl failure, a TLS or
// socket error below it) travel as nested exceptions: throw it with
// std::throw_with_nested from the handler that caught the lower error.
#include <stdexcept>

namespace platform::http {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace platform::http
