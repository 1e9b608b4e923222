/*
 * Resolves a reference against a base address with one curl URL handle: the base is set first, the
 * reference is set over it, and the merged text is read back and given to Url::parse, which
 * applies the scheme rule. Failures found here go through refuse, which wraps the reason as the
 * nested cause of a Builder HttpError.
 */
#include "platform/http/url_resolve.hpp"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/http/error.hpp"

namespace platform::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

[[noreturn]] void refuse(const std::string& why) {
  try {
    throw std::invalid_argument(why);
  } catch (...) {
    std::throw_with_nested(HttpError(HttpError::Kind::Builder));
  }
}

}  // namespace

Url resolve_url(const Url& base, std::string_view reference) {
  const std::string text(reference);
  // c_str() below ends at the first NUL, so curl would see a shortened reference unless such text
  // is refused here.
  if (text.find('\0') != std::string::npos) refuse("invalid URL: NUL byte");
  if (text.empty()) refuse("invalid URL: empty address");
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) refuse("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, base.str().c_str(), 0) != CURLUE_OK) refuse("invalid base URL");
  // With an address already set, curl reads a relative one against it.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) refuse(std::string("invalid URL: ") + curl_url_strerror(rc));
  char* out = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK || !out) refuse(std::string("invalid URL: ") + curl_url_strerror(rc));
  const std::string resolved(out);
  curl_free(out);
  return Url::parse(resolved);
}

}  // namespace platform::http
