/*
 * Parses, resolves and escapes addresses, with curl's URL parser doing the splitting and joining.
 * Url::parse accepts only http and https and fills the fields from what curl read; resolve_url
 * joins a reference to a base and sends the result through Url::parse, so both apply the same
 * checks. Refusals leave as HttpError (Builder) with the reason nested inside.
 */
#include "platform/http/url.hpp"

#include <curl/curl.h>

#include <exception>
#include <memory>

#include "platform/http/error.hpp"
#include "platform/http/url_resolve.hpp"
#include "platform/text/ascii.hpp"

namespace platform::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The reason is thrown first because throw_with_nested captures the exception being handled at
// that moment.
[[noreturn]] void refuse(const std::string& why) {
  try {
    throw std::invalid_argument(why);
  } catch (...) {
    std::throw_with_nested(HttpError(HttpError::Kind::Builder));
  }
}

// Copies curl's string and frees it. An absent part and a failed read both come back empty, so
// callers test for empty.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return {};
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

Url Url::parse(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) refuse("out of memory");
  const std::string input(text);
  // c_str() would end at the NUL, and curl would judge only the text before it.
  if (input.find('\0') != std::string::npos) refuse("invalid URL: NUL byte");
  // The flag lets curl accept schemes it does not support, leaving the refusal to the scheme check
  // below.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) refuse(std::string("invalid URL: ") + curl_url_strerror(rc));
  Url url;
  url.scheme_ = part(u.get(), CURLUPART_SCHEME);
  if (url.scheme_ != "http" && url.scheme_ != "https") refuse("URL scheme is not allowed");
  url.host_ = part(u.get(), CURLUPART_HOST);
  if (url.host_.empty()) refuse("invalid URL: empty host");
  url.path_ = part(u.get(), CURLUPART_PATH);
  // push_back, not `= "/"`: GCC 12 warns falsely (-Wrestrict) on that assignment at -O2.
  if (url.path_.empty()) url.path_.push_back('/');
  const std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.port_ = port.empty() ? (url.scheme_ == "https" ? 443 : 80) : static_cast<std::uint16_t>(std::stoul(port));
  url.text_ = part(u.get(), CURLUPART_URL);
  return url;
}

Url resolve_url(const Url& base, std::string_view reference) {
  const std::string text(reference);
  if (text.find('\0') != std::string::npos) refuse("invalid URL: NUL byte");
  if (text.empty()) refuse("invalid URL: empty address");
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) refuse("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, base.str().c_str(), 0) != CURLUE_OK) refuse("invalid base URL");
  // With an address already set, curl reads a relative one against it.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) refuse(std::string("invalid URL: ") + curl_url_strerror(rc));
  const std::string resolved = part(u.get(), CURLUPART_URL);
  if (resolved.empty()) refuse("invalid URL: nothing resolved");
  // A reference may carry its own scheme, so an ftp address is refused here even under an https
  // base.
  return Url::parse(resolved);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15: 0xC3 becomes "%C3". A
    // slash is escaped too, as "%2F".
    auto c = static_cast<unsigned char>(ch);
    bool keep = platform::text::is_ascii_alphanumeric(ch) || c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace platform::http
