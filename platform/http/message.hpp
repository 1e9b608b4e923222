#pragma once
// One HTTP request as the client sends it and one reply as it arrives.
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

using Bytes = std::vector<std::uint8_t>;

enum class Method { Get, Head, Post, Put, Patch, Delete };
std::string_view method_name(Method method);

enum class Version { Http10, Http11, Http2, Http3, Unknown };

struct Request {
  // Throws HttpError (Builder) when `url` is not an http or https address.
  Request(Method method, std::string_view url) : method(method), url(Url::parse(url)) {}
  Request(Method method, Url url) : method(method), url(std::move(url)) {}

  Method method;
  Url url;
  HeaderMap headers;
  // Held as a secret whatever it carries, since some bodies do (a sign-in proof, a
  // token): it is moved, never copied, into the transfer and wiped when that ends.
  crypto::SecretString body;

  void set_body(std::string_view text) { body = crypto::SecretString(std::string(text)); }
  void set_body(crypto::SecretString secret) { body = std::move(secret); }
};

// The final reply of a transfer (after redirects). Its body has been read completely
// when the client hands it over; a failure while reading the body after the status and
// headers had arrived is kept and thrown by the body accessors.
class Response {
 public:
  Response() = default;
  Response(int status, Version version, Url url, HeaderMap headers, Bytes body, std::exception_ptr body_error = {})
      : status_(status), version_(version), url_(std::move(url)), headers_(std::move(headers)),
        body_(std::move(body)), body_error_(body_error) {}

  int status() const { return status_; }
  Version version() const { return version_; }
  // The address of the final reply (the last one when redirects were followed).
  const Url& url() const { return url_; }
  const HeaderMap& headers() const { return headers_; }

  // The body as received (content encoding undone). Throws HttpError (Body or Decode).
  const Bytes& bytes() const;
  // The body decoded as text: the charset parameter of Content-Type names the encoding
  // ("utf-8" when there is none or the name is unknown), a byte-order mark overrides it,
  // malformed sequences become U+FFFD. Throws what bytes() throws.
  std::string text() const;

  // Throws HttpError (Status, naming the status and the address) for 400 to 599.
  void error_for_status() const;

 private:
  int status_ = 0;
  Version version_ = Version::Unknown;
  Url url_;
  HeaderMap headers_;
  Bytes body_;
  std::exception_ptr body_error_;
};

// `bytes` decoded as text by the rules of Response::text, `content_type` being the value
// of the Content-Type header (empty when there is none).
std::string decode_text(std::span<const std::uint8_t> bytes, std::string_view content_type);

}  // namespace platform::http
