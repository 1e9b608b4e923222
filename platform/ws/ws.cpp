#include "platform/ws/ws.hpp"

#include <charconv>
#include <fmt/format.h>

#include "platform/text/ascii.hpp"
#include "platform/ws/open.hpp"

namespace platform::ws {

namespace {

using detail::Url;

[[noreturn]] void invalid_url(std::string_view url, std::string_view why) {
  throw WsError(WsError::Kind::InvalidUrl, fmt::format("Invalid WebSocket address '{}': {}", url, why));
}

std::string lower(std::string_view s) { return platform::text::to_ascii_lower(s); }

Url parse_url(std::string_view url) {
  Url out;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) invalid_url(url, "no scheme");
  const std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    invalid_url(url, fmt::format("the scheme '{}' is not ws or wss", scheme));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) invalid_url(url, "credentials are not supported");
  out.host_header = std::string(authority);

  std::string_view port;
  // The colons inside an IPv6 literal would be taken for the one before the port, so the brackets
  // decide where the host ends.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) invalid_url(url, "unclosed IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') invalid_url(url, "text after the IPv6 address");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) invalid_url(url, "no host");
  // A colon with nothing after it also ends here and takes the scheme's default port.
  if (port.empty()) {
    out.port = out.secure ? "443" : "80";
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so the end test refuses 80x.
    // The range test refuses 0 and 65536.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      invalid_url(url, fmt::format("bad port '{}'", port));
    }
    out.port = std::string(port);
  }
  // A fragment is not part of a request. Without a # the find gives npos and the whole tail stays.
  tail = tail.substr(0, tail.find('#'));
  // The request target must begin with a slash: a tail of ?x=1 becomes /?x=1, and an empty one
  // becomes / alone.
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

}  // namespace

async::Task<std::unique_ptr<WebSocket>> WebSocket::connect(std::string url, ConnectOptions options) {
  Url parsed = parse_url(url);
  co_return co_await detail::open(std::move(parsed), std::move(url), std::move(options));
}

}  // namespace platform::ws
