#pragma once
// A WebSocket client for ws:// and wss:// addresses on Boost.Beast, for conversations in
// text messages. For wss the server's certificate chain is verified against the system's
// trust store (plus any extra roots) and its name against the address's host.
//
//   auto socket = co_await platform::ws::WebSocket::connect("wss://host/v3/session");
//   co_await socket->send_text(R"({"identifier":"..."})");
//   platform::ws::Message m = co_await socket->receive();
//   co_await socket->close();
//
// Beast answers control frames by itself; this client watches them through Beast's
// control callback and hands each one to its caller as a message of its own kind. Seeing
// a control frame ends the connection (its socket is closed at once), since Beast would
// otherwise keep reading past it. Beast stays inside the connection_*.cpp files: it is
// slow to compile.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/crypto/crypto.hpp"

namespace platform::ws {

class WsError : public std::runtime_error {
 public:
  enum class Kind {
    InvalidUrl,   // not a ws:// or wss:// address this client can reach
    Timeout,      // the opening, a receive or a send did not finish within its limit
    Connect,      // name resolution or TCP
    Tls,          // TLS handshake, certificate chain or host name
    Handshake,    // the WebSocket opening handshake
    TooLarge,     // a message above the size cap
    Io,           // reading or writing an open connection
  };
  WsError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Every wait of a connection on its server is bounded; these are the limits, in one
// place. A test shortens them through ConnectOptions::limits, never by waiting them out.
struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kOpen = std::chrono::seconds(30);
  static constexpr Duration kWait = std::chrono::seconds(30);
  static constexpr Duration kCloseWait = std::chrono::seconds(5);

  // The whole opening: name resolution, TCP, TLS and the WebSocket handshake.
  Duration open = kOpen;
  // Each receive, from its start to the whole message; each send, until the server has
  // taken all of it.
  Duration wait = kWait;
  // How long close() waits for the server's answer to its close frame.
  Duration close_wait = kCloseWait;
};

struct ConnectOptions {
  Limits limits{};
  // Trusted for wss in addition to the system's trust store.
  std::vector<crypto::Certificate> extra_roots{};
  // A longer message fails the receive with WsError::Kind::TooLarge.
  std::size_t max_message_size = 1024 * 1024;
};

struct Message {
  enum class Kind {
    Text,
    Binary,
    Ping,
    Pong,
    Close,
    End,  // the connection ended without a close frame
  };
  Kind kind = Kind::End;
  // The text or binary payload; empty for the other kinds.
  std::string payload{};
};

class WebSocket {
 public:
  // Opens the connection; throws WsError (Timeout when `options.limits.open` passes first).
  static async::Task<std::unique_ptr<WebSocket>> connect(std::string url, ConnectOptions options = {});
  virtual ~WebSocket() = default;

  // The next message. Throws WsError on a read failure, an oversized message or when no
  // whole message came within `limits.wait` (Timeout). After a control frame, a close
  // frame or the end, the connection is closed and only the destructor is left to call.
  virtual async::Task<Message> receive() = 0;
  // Sends one text message and flushes it (Timeout after `limits.wait`).
  virtual async::Task<void> send_text(std::string_view text) = 0;
  // Sends a close frame without a status code and flushes it: from then on the closing
  // has succeeded. It waits up to `limits.close_wait` for the server's close frame, then
  // ends the connection without TLS close_notify; whatever the server does meanwhile (a
  // close frame, a FIN without close_notify, a reset, nothing) ends it quietly. Throws
  // WsError only when the frame itself could not be sent.
  virtual async::Task<void> close() = 0;
};

}  // namespace platform::ws
