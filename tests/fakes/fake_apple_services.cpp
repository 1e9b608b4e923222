/*
 * Takes each relayed request off the loopback server, rebuilds the address the client meant, and
 * hands it to a handler registered for that host and path. relay() is the centre: it decodes the
 * target, splits it, reads the body as a property list, records the request, then picks a route.
 * The route list and the request log share one mutex, because tests change and read them while the
 * server's thread serves. The static helpers just build reply bodies.
 */
#include "tests/fakes/fake_apple_services.hpp"

#include <cstring>

#include "platform/bytes.hpp"

namespace fakes {

namespace plist = platform::plist;

namespace {

// "%XX" sequences back to bytes; anything else as it stands.
std::string percent_decode(std::string_view text) {
  // A sequence that is cut short or has a non-hex digit is copied through unchanged, so "a%3Ab%2"
  // becomes "a:b%2". One pass is made: "%2520" turns into "%20", and escapes belonging to the
  // original address survive.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto hi = platform::hex_digit_value(text[i + 1]), lo = platform::hex_digit_value(text[i + 2]);
      if (hi && lo) {
        out += static_cast<char>(*hi * 16 + *lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splits "scheme://host[:port]/path?query" (the fake's own reading of an address).
void split_url(AppleRequest& r) {
  std::string_view url = r.url;
  std::size_t scheme_end = url.find("://");
  // The parts stay empty here, while the request itself is still recorded.
  if (scheme_end == std::string_view::npos) return;
  r.scheme = std::string(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  std::size_t path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  r.host = std::string(authority.substr(0, authority.find(':')));
  std::string_view target = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
  std::size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (r.path.empty()) r.path = "/";
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
}

// An empty body, a parse error and a root that is no dictionary all give nullopt, so a handler
// must test the field before using it.
std::optional<plist::Dictionary> read_plist(const std::string& body) {
  if (body.empty()) return std::nullopt;
  try {
    plist::Value v = plist::parse({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    if (auto* d = v.as_dict()) return std::move(*d);
  } catch (const plist::ParseError&) {
  }
  return std::nullopt;
}

}  // namespace

FakeAppleServices::FakeAppleServices() : server_(FakeHttpServer::start()) {
  server_->route_prefix("", "/relay/", [this](const HttpRequestRecord& r) { return relay(r); });
  set_url_bag(plist_reply(default_url_bag()));
}

// Members are destroyed in reverse order of declaration, which would take routes_ and mutex_ away
// before server_; the explicit reset turns that round.
FakeAppleServices::~FakeAppleServices() { server_.reset(); }  // stop handlers before the routes go

std::string FakeAppleServices::url_prefix() const { return server_->base_url() + "/relay/"; }

void FakeAppleServices::route(std::string host, std::string path, AppleHandler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back({std::move(host), std::move(path), std::move(handler)});
}

void FakeAppleServices::route_prefix(std::string host, std::string path_prefix, AppleHandler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back({std::move(host), std::move(path_prefix), std::move(handler), true});
}

void FakeAppleServices::script(std::string host, std::string path, std::vector<FakeHttpResponse> replies) {
  auto queue = std::make_shared<std::vector<FakeHttpResponse>>(std::move(replies));
  auto next = std::make_shared<std::size_t>(0);
  // relay() runs a copy of the stored handler, so the position must live behind a shared pointer;
  // a counter held by value would start again at each request. With two replies the indices run 0,
  // 1, 1, 1.
  route(std::move(host), std::move(path), [queue, next](const AppleRequest&) {
    if (queue->empty()) return FakeHttpResponse::text(500, "empty script");
    std::size_t i = std::min(*next, queue->size() - 1);
    ++*next;
    return (*queue)[i];
  });
}

void FakeAppleServices::set_url_bag(FakeHttpResponse reply) {
  // This adds one more route that hides the earlier ones, since relay() searches from the newest
  // back.
  route(kSignInHost, kLookupPath, [reply = std::move(reply)](const AppleRequest&) { return reply; });
}

FakeHttpResponse FakeAppleServices::relay(const HttpRequestRecord& record) {
  AppleRequest r;
  r.http = record;
  r.url = percent_decode(std::string_view(record.target).substr(std::strlen("/relay/")));
  split_url(r);
  r.plist = read_plist(record.body);
  // The handler is copied out under the lock and called after it is released, so a handler may
  // itself call route() or requests() without deadlock.
  AppleHandler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->host == r.host && (it->prefix ? r.path.starts_with(it->path) : it->path == r.path)) {
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) return FakeHttpResponse::text(404, "no fake Apple endpoint for " + r.url);
  return handler(r);
}

std::vector<AppleRequest> FakeAppleServices::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<AppleRequest> FakeAppleServices::requests_to(const std::string& host, const std::string& path) const {
  std::vector<AppleRequest> out;
  // requests() takes the lock and returns a copy, so no lock is taken here.
  for (auto& r : requests()) {
    if (r.host == host && r.path == path) out.push_back(r);
  }
  return out;
}

plist::Dictionary FakeAppleServices::default_url_bag() {
  const std::string gs = std::string("https://") + kSignInHost;
  return {{"urls", plist::Dictionary{
                       {"gsService", gs + "/grandslam/GsService2"},
                       {"trustedDeviceSecondaryAuth", gs + "/auth/verify/trusteddevice"},
                       {"validateCode", gs + "/grandslam/GsService2/validate"},
                       {"midStartProvisioning", gs + "/grandslam/MidService/startMachineProvisioning"},
                       {"midFinishProvisioning", gs + "/grandslam/MidService/finishMachineProvisioning"},
                   }}};
}

FakeHttpResponse FakeAppleServices::plist_reply(const plist::Dictionary& dict, int http_status) {
  return FakeHttpResponse::text(http_status, plist::to_xml(plist::Value(dict)), "text/x-xml-plist");
}

FakeHttpResponse FakeAppleServices::envelope(const plist::Dictionary& payload, int http_status) {
  return plist_reply(plist::Dictionary{{"Response", payload}}, http_status);
}

plist::Dictionary FakeAppleServices::status(std::int64_t ec, std::optional<std::string> em) {
  plist::Dictionary s{{"ec", ec}};
  if (em) s.set("em", *em);
  return s;
}

FakeHttpResponse FakeAppleServices::status_only(int http_status) { return FakeHttpResponse::text(http_status, ""); }

}  // namespace fakes
