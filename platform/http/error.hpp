#pragma once
// The error type of the HTTP client. Its underlying causes (a curl failure, a TLS
// verification failure below it) travel as nested exceptions: throw it with
// std::throw_with_nested from the handler that caught the lower error.
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::http {

class HttpError : public std::runtime_error {
 public:
  enum class Kind {
    Builder,             // the client or a request could not be built (bad URL, bad certificate)
    Request,             // the request could not be sent or no reply arrived
    Redirect,            // a redirect was refused (too many, or to a protocol not allowed)
    Status,              // the reply's status is 400 to 599 (made by Response::error_for_status)
    Body,                // the reply's body could not be read
    Decode,              // the reply's body could not be decoded (content encoding, charset)
    InvalidHeaderName,   // a header name that is not an HTTP token
    InvalidHeaderValue,  // a header value with a control byte
  };

  // `url` may be empty where no address is known; `status` is the HTTP status of Status.
  explicit HttpError(Kind kind, std::string url = {}, int status = 0);

  Kind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  int status() const { return status_; }

 private:
  Kind kind_;
  std::string url_;
  int status_;
};

// The failure curl reported for a transfer: its code and its own explanation.
class CurlError : public std::runtime_error {
 public:
  CurlError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Why the TLS library refused the server's certificate chain.
class TlsVerifyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The canonical reason phrase of a status ("Too Many Requests"), or "<unknown status code>".
std::string_view reason_phrase(int status);

}  // namespace platform::http
