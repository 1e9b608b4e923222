#pragma once
// A stand-in for Apple's sign-in service and developer services on loopback HTTP. The
// client reaches it through the account's URL prefix: every request goes to
// "http://127.0.0.1:PORT/relay/" + the percent-encoded original address, and the fake
// decodes that address (with its own decoder) and routes by the original host and path.
// So production code keeps its real https addresses and certificate checks.
//
//   fakes::FakeAppleServices apple;                  // serves the URL bag at once
//   auto gs = co_await GrandSlamClient::create(info, false, apple.url_prefix());
//   apple.route("gsa.apple.com", "/grandslam/GsService2", [](const fakes::AppleRequest& r) {
//     return fakes::FakeAppleServices::envelope({{"Status", fakes::FakeAppleServices::status(0)}});
//   });
//   apple.script("gsa.apple.com", "/grandslam/GsService2",   // one reply per request, the
//                {fakes::FakeAppleServices::status_only(429),  // last one repeats
//                 fakes::FakeAppleServices::envelope(payload)});
//   EXPECT_EQ(apple.requests().at(1).plist->get_string("o"), ...);
//
// Adding an endpoint (SRP, two-factor, app tokens, developer services) is one route()
// with a handler over AppleRequest; the most recently added route for a host and path
// wins, so a test can replace a default. Unrouted addresses get 404. Handlers run on the
// server's thread, one request at a time.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.hpp"
#include "tests/fakes/fake_http_server.hpp"

namespace fakes {

// One request as the fake understood it.
struct AppleRequest {
  HttpRequestRecord http;  // as received: target "/relay/https%3A%2F%2F..."
  std::string url;         // the decoded original address
  std::string scheme, host, path, query;
  // The body read as a property list, when it is one (XML or binary) with a dictionary root.
  std::optional<platform::plist::Dictionary> plist;
};

using AppleHandler = std::function<FakeHttpResponse(const AppleRequest&)>;

class FakeAppleServices {
 public:
  static constexpr const char* kSignInHost = "gsa.apple.com";
  static constexpr const char* kLookupPath = "/grandslam/GsService2/lookup";

  FakeAppleServices();
  ~FakeAppleServices();
  FakeAppleServices(const FakeAppleServices&) = delete;
  FakeAppleServices& operator=(const FakeAppleServices&) = delete;

  // "http://127.0.0.1:PORT/relay/": the prefix to give the account.
  std::string url_prefix() const;
  FakeHttpServer& server() { return *server_; }

  void route(std::string host, std::string path, AppleHandler handler);
  // Every path of the host that starts with `path_prefix`.
  void route_prefix(std::string host, std::string path_prefix, AppleHandler handler);
  // Answers the requests to host and path with `replies` in order; the last one repeats.
  void script(std::string host, std::string path, std::vector<FakeHttpResponse> replies);

  // Every relayed request, in arrival order (the ones to unrouted addresses included).
  std::vector<AppleRequest> requests() const;
  std::vector<AppleRequest> requests_to(const std::string& host, const std::string& path) const;

  // The URL bag the fake serves by default: {"urls": {name: address}} with the endpoints
  // the sign-in and provisioning look up, all on gsa.apple.com.
  static platform::plist::Dictionary default_url_bag();
  // Replaces the lookup reply.
  void set_url_bag(FakeHttpResponse reply);

  // Replies in Apple's shape: an XML property list with its content type, the envelope
  // {"Response": payload}, a status dictionary {"ec": code, "em": message}, and an empty
  // reply with just a status code.
  static FakeHttpResponse plist_reply(const platform::plist::Dictionary& dict, int http_status = 200);
  static FakeHttpResponse envelope(const platform::plist::Dictionary& payload, int http_status = 200);
  static platform::plist::Dictionary status(std::int64_t ec, std::optional<std::string> em = std::nullopt);
  static FakeHttpResponse status_only(int http_status);

 private:
  FakeHttpResponse relay(const HttpRequestRecord& record);

  struct Route {
    std::string host, path;
    AppleHandler handler;
    bool prefix = false;
  };
  std::unique_ptr<FakeHttpServer> server_;
  mutable std::mutex mutex_;
  std::vector<Route> routes_;
  std::vector<AppleRequest> requests_;
};

}  // namespace fakes
