/*
 * Plays the device end of tunnelled connections. `serve` wraps a socket in a `Stream` and either
 * runs the lockdown loop or the handler registered for that port. The loop reads a request,
 * records it, lets `answer` choose the reply, and upgrades the same stream to TLS after an
 * accepted StartSession. Test setup and connections share the tables and logs behind `mutex_`,
 * which is released before each suspension in `serve` and `serve_lockdown`. The TLS context is
 * built once, on first use, and shared by later handshakes.
 */
#include "tests/fakes/fake_device.hpp"

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include "platform/crypto/crypto.hpp"

namespace fakes {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace plist = platform::plist;
namespace crypto = platform::crypto;

// The OpenSSL calls passed here return 1 on success, so 0 and negative results both throw, with
// `what` naming the step.
void check(int ok, const char* what) {
  if (ok != 1) crypto::throw_last_error(what);
}

}  // namespace

// One tunnelled connection as the device sees it: plain, or TLS once upgraded.
class FakeDevice::Stream final : public ServiceStream {
 public:
  explicit Stream(GenericSocket socket) : socket_(std::move(socket)) {}

  // Sets `tls_` before the handshake, so from here on reads and writes go through TLS. A failed
  // handshake throws, and `serve` then drops the connection.
  Task<void> start_server_tls(ssl::context& context) {
    tls_ = std::make_unique<ssl::stream<GenericSocket&>>(socket_, context);
    co_await tls_->async_handshake(ssl::stream_base::server, platform::async::use_awaitable);
  }
  // Gives the negotiated version, so it has a meaningful value only once the handshake is done; a
  // plain stream gives an empty string.
  std::string tls_version() { return tls_ ? SSL_get_version(tls_->native_handle()) : ""; }
  bool is_tls() const { return tls_ != nullptr; }

  // Turns any read error, including a peer that closed, into 0 bytes, so readers see a broken
  // connection as the end of the stream. Writes differ: their errors throw.
  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    boost::system::error_code ec;
    auto token = asio::redirect_error(platform::async::use_awaitable, ec);
    auto b = asio::buffer(buffer.data(), buffer.size());
    std::size_t n = tls_ ? co_await tls_->async_read_some(b, token) : co_await socket_.async_read_some(b, token);
    co_return ec ? 0 : n;
  }
  Task<void> write_all(std::span<const std::uint8_t> bytes) override {
    auto b = asio::buffer(bytes.data(), bytes.size());
    if (tls_) {
      co_await asio::async_write(*tls_, b, platform::async::use_awaitable);
    } else {
      co_await asio::async_write(socket_, b, platform::async::use_awaitable);
    }
  }
  void close() override {
    // The error code overload keeps `close` from throwing, which matters because the destructor
    // calls it, often after an explicit close.
    boost::system::error_code ec;
    socket_.close(ec);
  }
  ~Stream() override { close(); }

 private:
  // Must stay declared before `tls_`: the TLS stream holds a reference to this socket, and members
  // are destroyed in reverse order. The same reference means a `Stream` must stay in place once
  // upgraded.
  GenericSocket socket_;
  std::unique_ptr<ssl::stream<GenericSocket&>> tls_;
};

FakeDevice::FakeDevice(FakeDeviceOptions options) : options_(std::move(options)) {
  // Key generation is slow: done here, it never counts against a host's time bound.
  pki();
}

// Defined here because destroying `context_` needs the complete `ssl::context`, which the header
// only forward-declares.
FakeDevice::~FakeDevice() = default;

// The port is the key, so registering a second service on a port replaces the first. Connections
// already running keep their own copy of the handler.
void FakeDevice::add_service(std::string name, std::uint16_t port, bool ssl, ServiceHandler handler) {
  std::lock_guard lock(mutex_);
  services_[port] = Service{std::move(name), ssl, std::move(handler)};
}

void FakeDevice::set_lockdown_reply(std::string request, plist::Dictionary reply) {
  std::lock_guard lock(mutex_);
  replies_[std::move(request)] = std::move(reply);
}

// An empty `service` is stored as a wildcard: {"StartService", ""} silences all StartService
// requests, while {"StartService", "com.apple.afc"} leaves those for other services answered.
void FakeDevice::stop_answering(std::string request, std::string service) {
  std::lock_guard lock(mutex_);
  unanswered_.emplace(std::move(request), std::move(service));
}

void FakeDevice::answer_again() {
  std::lock_guard lock(mutex_);
  unanswered_.clear();
}

bool FakeDevice::listens_on(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  return port == lockdown_port || services_.count(port) > 0;
}

std::vector<plist::Dictionary> FakeDevice::lockdown_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeDevice::tls_versions() const {
  std::lock_guard lock(mutex_);
  return tls_versions_;
}

// Returns the cached context after the first call, so the options are read once. The lock is held
// while building, so two connections cannot both create it.
ssl::context& FakeDevice::server_context() {
  std::lock_guard lock(mutex_);
  if (context_) return *context_;
  const auto& pki = this->pki();
  const Identity& cred = options_.server_credential ? *options_.server_credential : pki.device;
  const Identity& root = options_.trusted_root ? *options_.trusted_root : pki.root;

  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  check(SSL_CTX_set_min_proto_version(native, options_.tls_min_version), "TLS minimum version");
  check(SSL_CTX_set_max_proto_version(native, options_.tls_max_version), "TLS maximum version");
  // A device takes the certificates of its own pairing, whatever their signature algorithm.
  SSL_CTX_set_security_level(native, 0);
  check(SSL_CTX_use_certificate(native, cred.certificate.native()), "device certificate");
  check(SSL_CTX_use_PrivateKey(native, cred.key.native()), "device key");
  check(X509_STORE_add_cert(SSL_CTX_get_cert_store(native), root.certificate.native()), "host root");
  // Like a real device, refuse a host that does not present a certificate of its pairing.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  context_ = std::move(ctx);
  return *context_;
}

// Called after the handshake has completed; a failed one throws first and leaves no entry.
void FakeDevice::record_tls(std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mutex_);
  tls_versions_.push_back(stream->tls_version());
}

Task<void> FakeDevice::serve(std::uint16_t port, GenericSocket socket) {
  auto stream = std::make_shared<Stream>(std::move(socket));
  try {
    if (port == lockdown_port) {
      co_await serve_lockdown(stream);
      // Skips the `close` at the end; the stream's destructor closes the socket once the last
      // owner lets go.
      co_return;
    }
    Service service;
    {
      // Copies the service out so the handler can run without the lock: it may suspend for long,
      // and the map may change meanwhile. An unregistered port just drops the connection.
      std::lock_guard lock(mutex_);
      auto it = services_.find(port);
      if (it == services_.end()) co_return;
      service = it->second;
    }
    if (service.ssl) {
      co_await stream->start_server_tls(server_context());
      record_tls(stream);
    }
    co_await service.handler(stream);
  } catch (const std::exception&) {
    // A failed handshake or a peer gone mid-message ends this connection only.
  }
  // Closes explicitly, so a handler that stored the shared pointer elsewhere cannot keep the
  // connection open.
  stream->close();
}

Task<void> FakeDevice::serve_lockdown(std::shared_ptr<Stream> stream) {
  for (;;) {
    auto message = co_await read_plist_frame(*stream);
    // A missing message or one that is not a dictionary ends the connection without a reply.
    if (!message || !message->as_dict()) co_return;
    const auto& request = *message->as_dict();
    {
      std::lock_guard lock(mutex_);
      // Logged before the silence check, so unanswered requests also show up in
      // `lockdown_requests`.
      requests_.push_back(request);
      const std::string* kind = request.get_string("Request");
      const std::string* service = request.get_string("Service");
      if (kind && (unanswered_.count({*kind, ""}) || (service && unanswered_.count({*kind, *service})))) continue;
    }
    bool start_tls = false;
    // Being in TLS is what counts as being in a session, because lockdown upgrades its stream only
    // after an accepted StartSession.
    auto reply = answer(request, stream->is_tls(), start_tls);
    // The reply must leave before the handshake starts: it goes out unencrypted, and its
    // EnableSessionSSL is what tells the host to begin TLS.
    co_await write_plist_frame(*stream, plist::Value(reply));
    if (start_tls) {
      co_await stream->start_server_tls(server_context());
      record_tls(stream);
    }
  }
}

// Picks the reply without any I/O, so it can hold the lock throughout. `start_tls` is only ever
// set to true here; the caller must pass it in as false.
plist::Dictionary FakeDevice::answer(const plist::Dictionary& request, bool in_session, bool& start_tls) {
  const std::string* name = request.get_string("Request");
  std::string kind = name ? *name : "";
  std::lock_guard lock(mutex_);
  // Scripted replies come before all other checks, including the session check, and return before
  // `start_tls` can be set.
  if (auto it = replies_.find(kind); it != replies_.end()) return it->second;

  if (kind == "GetValue") {
    const std::string* key = request.get_string("Key");
    if (!key) return {{"Request", "GetValue"}, {"Value", options_.values}};
    if (auto v = options_.values.find(*key)) return {{"Key", *key}, {"Request", "GetValue"}, {"Value", *v}};
    return {{"Key", *key}, {"Request", "GetValue"}, {"Error", "MissingValue"}};
  }
  if (kind == "StartSession") {
    const std::string* host_id = request.get_string("HostID");
    const std::string* buid = request.get_string("SystemBUID");
    // Both identifiers must be present and equal to the configured pairing; a mismatch leaves the
    // connection plain and open for another request.
    if (!host_id || *host_id != options_.ids.host_id || !buid || *buid != options_.ids.system_buid) {
      return {{"Request", "StartSession"}, {"Error", "InvalidHostID"}};
    }
    start_tls = true;
    return {{"EnableSessionSSL", true}, {"Request", "StartSession"}, {"SessionID", "9C1B6A2E-FAKE-SESSION"}};
  }
  if (kind == "StartService") {
    // A real device starts services only inside a session.
    if (!in_session) return {{"Request", "StartService"}, {"Error", "SessionInactive"}};
    const std::string* service = request.get_string("Service");
    // The map is ordered by port, so if one name is registered on 50002 and 50001, the reply gives
    // 50001.
    for (const auto& [port, s] : services_) {
      if (service && s.name == *service) {
        plist::Dictionary reply{{"Port", std::int64_t{port}}, {"Request", "StartService"}, {"Service", *service}};
        if (s.ssl) reply.set("EnableServiceSSL", true);
        return reply;
      }
    }
    return {{"Request", "StartService"}, {"Error", "InvalidService"}};
  }
  return {{"Request", kind}, {"Error", "MalformedCommand"}};
}

}  // namespace fakes
