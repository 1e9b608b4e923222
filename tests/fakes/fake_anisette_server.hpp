#pragma once
// A v3 anisette server on loopback (on FakeHttpServer: "/v3/client_info",
// "/v3/get_headers" and the WebSocket "/v3/provisioning_session"), and Apple's two
// provisioning endpoints on FakeAppleServices. Both sides derive their values from one
// shared secret, so a session relayed honestly ends with a blob that the anisette fake
// then accepts for that identifier, and any other blob is answered with "-45061".
//
//   fakes::FakeAppleServices apple;
//   fakes::FakeAnisetteServer anisette;                 // its own random secret
//   fakes::serve_provisioning(apple, anisette.secret());
//   auto provider = RemoteV3AnisetteProvider::create(anisette.url(), storage);
//   ... provision, get headers ...
//   EXPECT_EQ(anisette.session_messages().at(0), R"({"identifier":"..."})");
//
// Faults: server().route(...) replaces an HTTP reply (the latest route wins);
// set_session(...) replaces the honest conductor of the session with a script over WsPeer
// (which also ends connections rudely: a FIN without close_notify, a reset, silence).
// The fake keeps codecs of its own (nlohmann-json, OpenSSL's Base64 blocks). Handlers run
// on the server's thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_apple_services.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/fake_ws_server.hpp"

namespace fakes {

class FakeAnisetteServer {
 public:
  static constexpr const char* kClientInfo =
      "<MacBookPro13,2> <macOS;13.1;22C65> <com.apple.AuthKit/1 (com.apple.dt.Xcode/3594.4.19)>";
  static constexpr const char* kUserAgent = "akd/1.0 CFNetwork/808.1.4";
  static constexpr const char* kRinfo = "17106176";

  // Plain HTTP (ws for the session), or HTTPS (wss) presenting `tls`.
  explicit FakeAnisetteServer(std::optional<Identity> tls = std::nullopt);
  ~FakeAnisetteServer();
  FakeAnisetteServer(const FakeAnisetteServer&) = delete;
  FakeAnisetteServer& operator=(const FakeAnisetteServer&) = delete;

  // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS; no trailing slash.
  std::string url() const;
  const std::string& secret() const { return secret_; }
  FakeHttpServer& server() { return *server_; }

  // Replaces the conductor of every later session. The default one runs
  // provision_honestly, then reads until the client goes.
  void set_session(WsPeer::Handler handler);
  // The honest conversation, up to and including ProvisioningSuccess: the identifier, the
  // start and the end step in the protocol's order, or the identifier asked for last (a
  // server may lead in any order).
  enum class Order { IdentifierFirst, IdentifierLast };
  Task<void> provision_honestly(WsPeer& peer, Order order = Order::IdentifierFirst);
  // Later sessions get their request read and their opening never answered.
  void stall_session_opening();

  // Every text message the clients sent in sessions, in order; sessions opened; sessions
  // the client ended with a close frame.
  std::vector<std::string> session_messages() const;
  std::size_t sessions() const;
  std::size_t closed_sessions() const;
  // Waits (up to `limit`) until `count` sessions ended with the client's close frame.
  bool wait_for_closed_sessions(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The bodies of the header requests, in order.
  std::vector<std::string> header_requests() const;

  // The blob this server hands out (and accepts) for an identifier in Base64, in Base64.
  std::string blob_for(const std::string& identifier_base64) const;
  // The header value X-Apple-I-MD-M this server gives an identifier.
  std::string machine_for(const std::string& identifier_base64) const;

 private:
  FakeHttpResponse get_headers(const HttpRequestRecord& request);
  // The steps of the honest conversation; each ends the session with the server's failure
  // message (and yields nothing) when the client's answer is not what Apple's side makes.
  Task<std::optional<std::string>> ask_identifier(WsPeer& peer);  // the identifier in Base64
  Task<std::optional<std::string>> ask_start(WsPeer& peer);       // the spim
  Task<bool> ask_end(WsPeer& peer, const std::string& spim);
  Task<bool> check_spim(WsPeer& peer, const std::string& identifier_b64, const std::string& spim);

  std::string secret_;
  std::unique_ptr<FakeHttpServer> server_;
  bool tls_;
  mutable std::mutex mutex_;
  WsPeer::Handler session_;
  bool stall_opening_ = false;
  std::vector<std::string> messages_;
  std::vector<std::string> header_requests_;
  std::size_t sessions_ = 0;
  std::size_t closed_ = 0;
  std::uint64_t otp_counter_ = 0;
};

// Apple's "midStartProvisioning" and "midFinishProvisioning" endpoints (at the addresses
// of FakeAppleServices::default_url_bag) answering with values derived from `secret`:
// "spim" for the device named by X-Mme-Device-Id (X-Apple-I-MD-LU must match it), and
// "ptm"/"tk" for a "cpim" made from that spim. Missing device headers get HTTP 400; a
// wrong cpim an error status in the payload and no ptm.
void serve_provisioning(FakeAppleServices& apple, std::string secret);

// The fake's own codecs, shared by its two sides and by tests that check their output.
namespace anisette_codec {
std::string base64(const std::string& bytes);
// Empty optional when `text` is not canonical Base64.
std::optional<std::string> unbase64(const std::string& text);
std::string uuid_text(const std::string& identifier);  // 16 bytes -> lowercase 8-4-4-4-12
std::string sha256_hex(const std::string& bytes);
}  // namespace anisette_codec

}  // namespace fakes
