// Resolving an address from outside (a release document's "url") against the release
// server's: the input is a base line, a line feed, then the reference. Every input either
// resolves to an http(s) address or fails with HttpError.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/error.hpp"
#include "platform/http/url_resolve.hpp"

namespace http = platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  try {
    const http::Url base = http::Url::parse(input.substr(0, split));
    const http::Url resolved = http::resolve_url(base, input.substr(split + 1));
    if (resolved.scheme() != "http" && resolved.scheme() != "https") std::abort();
  } catch (const http::HttpError&) {
  }
  return 0;
}
