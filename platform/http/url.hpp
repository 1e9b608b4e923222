#pragma once
// An absolute http or https address, parsed and serialised by libcurl's URL parser, so
// that what a request is built with is exactly what curl later sends.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::http {

class Url {
 public:
  // The empty address: a placeholder that no request can be sent to.
  Url() = default;
  // Throws HttpError (Builder, with the parser's complaint as cause) for text that is not
  // an absolute URL, and for any scheme other than http and https.
  static Url parse(std::string_view text);

  // The serialised form ("https://host/path?query"; an empty path becomes "/").
  const std::string& str() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The explicit port, or the scheme's default.
  std::uint16_t port() const { return port_; }
  // The path, "/" at least, still percent-encoded.
  const std::string& path() const { return path_; }

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  std::string text_, scheme_, host_, path_;
  std::uint16_t port_ = 0;
};

// The URL-encoding of text byte by byte: ASCII letters, digits and "-._~" stay, every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

}  // namespace platform::http
