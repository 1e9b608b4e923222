#pragma once
// A WebSocket server on loopback, plain or TLS, whose every connection is handed to a
// scripted handler. Its framing and opening handshake are written here by hand over a
// plain byte stream, so it shares no code with the client under test (which runs on
// Boost.Beast), and it can end a connection in the rude ways real servers do.
//
//   auto server = fakes::FakeWsServer::start([](fakes::WsPeer& peer) -> Task<void> {
//     auto hello = co_await peer.receive();          // the client's first message
//     co_await peer.send_text(R"({"result":"GiveIdentifier"})");
//     co_await peer.ping();                           // or send_binary, close, drop ...
//   });
//   auto url = server->url("/v3/provisioning_session");   // ws://127.0.0.1:port/...
//
// A handler that returns answers a close frame the client sent, ends TLS with its
// close_notify, and closes the connection. Servers that read the HTTP request themselves
// (the fake HTTP server's takeover route) hand the connection over with
// WsPeer::accept_takeover. Everything runs on the server's own thread; the destructor
// stops it and closes every connection.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/async/asio.hpp"
#include "tests/fakes/test_pki.hpp"

namespace fakes {

using platform::async::Task;
struct Takeover;

// The server side of one WebSocket connection.
class WsPeer {
 public:
  virtual ~WsPeer() = default;

  // The next text or binary message (pings are answered on the way); none once the
  // client sent its close frame, broke the protocol or the connection ended.
  virtual Task<std::optional<std::string>> receive() = 0;
  virtual Task<void> send_text(std::string text) = 0;
  virtual Task<void> send_binary(std::string bytes) = 0;
  virtual Task<void> ping() = 0;
  // A close frame without a status code; waits for the client's answer, then ends the
  // connection.
  virtual Task<void> close() = 0;
  // Only the close frame without a status code: nothing is awaited.
  virtual Task<void> send_close() = 0;
  // Ends the TCP connection at once with a FIN: no close frame, no TLS close_notify.
  virtual void drop() = 0;
  // Ends the TCP connection at once with a reset (SO_LINGER 0).
  virtual void reset() = 0;
  // Answers nothing and sends nothing until the client ends the connection.
  virtual Task<void> linger() = 0;

  // Whether the client sent a close frame (seen by receive or close).
  bool client_closed() const { return client_closed_; }
  // The status code of the client's close frame (0: none was given).
  std::uint16_t client_close_code() const { return client_close_code_; }
  // The handshake request: its target and its header fields (names in lower case).
  const std::string& target() const { return target_; }
  const std::multimap<std::string, std::string>& headers() const { return headers_; }

  using Handler = std::function<Task<void>(WsPeer&)>;
  // Completes the opening handshake on a connection a takeover route of FakeHttpServer
  // received (plain or TLS), then runs the handler.
  static Task<void> accept_takeover(std::shared_ptr<Takeover> takeover, Handler handler);
  // Holds such a connection without ever answering its opening, until the client goes.
  static Task<void> stall_takeover(std::shared_ptr<Takeover> takeover);

 protected:
  bool client_closed_ = false;
  std::uint16_t client_close_code_ = 0;
  std::string target_;
  std::multimap<std::string, std::string> headers_;
};

// The ways a server ends a connection after its last message other than the polite
// close handshake, as servers in the wild do: most after the client's close frame, one
// without waiting for it. For tables of tests that a client's close must survive.
struct WsEnding {
  const char* name;
  WsPeer::Handler end;
};
std::vector<WsEnding> rude_endings();

struct FakeWsServerOptions {
  // Serve wss with this certificate (and its key).
  std::optional<Identity> tls{};
  // Accept TCP connections and never answer the opening handshake.
  bool stall_handshake = false;
};

class FakeWsServer {
 public:
  static std::unique_ptr<FakeWsServer> start(WsPeer::Handler handler, FakeWsServerOptions options = {});
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:port" + path, or "wss://localhost:port" + path with TLS.
  std::string url(std::string_view path = "/") const;
  std::size_t accepted_connections() const;
  // How many handlers have returned (or failed).
  std::size_t finished_handlers() const;

 private:
  FakeWsServer(WsPeer::Handler handler, FakeWsServerOptions options);
  Task<void> accept_loop();
  Task<void> serve(boost::asio::ip::tcp::socket socket);

  WsPeer::Handler handler_;
  FakeWsServerOptions options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<void> tls_context_;  // the server's TLS context, kept in the .cpp
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> stalled_;
  mutable std::mutex mutex_;
  std::size_t accepted_ = 0;
  std::size_t finished_ = 0;
};

// A certificate for "localhost" and 127.0.0.1 issued by `ca`, fit for a TLS server.
Identity tls_server_identity(const Identity& ca, const std::string& host = "localhost");

}  // namespace fakes
