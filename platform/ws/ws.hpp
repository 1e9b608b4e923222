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
// otherwise keep reading past it. Beast stays inside ws.cpp: it is slow to compile.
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
    Timeout,      // the opening did not finish within its limit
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

struct ConnectOptions {
  // The whole opening: name resolution, TCP, TLS and the WebSocket handshake.
  std::chrono::steady_clock::duration open_limit = std::chrono::seconds(30);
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
  // Opens the connection; throws WsError (Timeout when `options.open_limit` passes first).
  static async::Task<std::unique_ptr<WebSocket>> connect(std::string url, ConnectOptions options = {});
  virtual ~WebSocket() = default;

  // The next message. Throws WsError on a read failure or an oversized message. After
  // a control frame, a close frame or the end, the connection is closed and only the
  // destructor is left to call.
  virtual async::Task<Message> receive() = 0;
  // Sends one text message and flushes it.
  virtual async::Task<void> send_text(std::string_view text) = 0;
  // Sends a close frame without a status code, flushes it, and ends the connection
  // without waiting for the server's answer.
  virtual async::Task<void> close() = 0;
};

}  // namespace platform::ws
