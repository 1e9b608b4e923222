/*
 * Drives the WebSocket client against a fake server, where a handler coroutine scripts what the
 * server does and a client task runs on a Runtime under a deadline. A test compares what the
 * client got, a message or a WsError kind, with what the script should cause, and in places also
 * what the handler saw of the client. Tests about waiting set a short limit in ConnectOptions and
 * then use the elapsed time or the error text to show that this limit applied and not the default.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/async/runtime.hpp"
#include "platform/ws/ws.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_ws_server.hpp"
#include "tests/fakes/test_pki.hpp"

using platform::async::Runtime;
using platform::async::Task;
using platform::ws::ConnectOptions;
using platform::ws::Limits;
using platform::ws::Message;
using platform::ws::WebSocket;
using platform::ws::WsError;
using fakes::WsPeer;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// The kind of the WsError that `task` fails with.
std::optional<WsError::Kind> failure_of(Runtime& rt, Task<void> task) {
  // Only a WsError becomes a result. Another exception passes through and fails the test, and a
  // task that ends normally gives nullopt, which equals no expected kind.
  try {
    fakes::run_with_deadline(rt, std::move(task));
  } catch (const WsError& e) {
    return e.kind();
  }
  return std::nullopt;
}

// The parameters are taken by value because a coroutine keeps its own copies in its frame. A
// reference to a temporary URL could dangle once the coroutine suspends.
Task<void> open_only(std::string url, ConnectOptions options = {}) {
  auto socket = co_await WebSocket::connect(std::move(url), std::move(options));
  (void)socket;
}

// Waits until the client goes away.
Task<void> drain(WsPeer& peer) {
  for (;;) {
    auto message = co_await peer.receive();
    if (!message) co_return;
  }
}

}  // namespace

TEST(WebSocket, ExchangesTextAndSendsACloseFrameWithoutStatusCode) {
  // The handler fills these while the client runs. close_code starts at -1 so that the 0 expected
  // below can only come from the handler.
  std::atomic<bool> closed{false};
  std::atomic<int> close_code{-1};
  std::string target, user_agent = "none", host;
  auto server = fakes::FakeWsServer::start([&](WsPeer& peer) -> Task<void> {
    target = peer.target();
    // "none" is overwritten only if the header is present, so finding it unchanged later proves
    // that the client sent no User-Agent.
    if (auto it = peer.headers().find("user-agent"); it != peer.headers().end()) user_agent = it->second;
    host = peer.headers().find("host")->second;
    auto hello = co_await peer.receive();
    // If the client leaves before sending anything, the reply becomes "echo ?" and the payload
    // comparison fails, instead of an empty optional being read.
    co_await peer.send_text("echo " + hello.value_or("?"));
    co_await drain(peer);
    // The close details are read after drain() returns, because until then the client may not have
    // closed yet.
    close_code = peer.client_close_code();
    closed = peer.client_closed();
  });
  Runtime rt(2);
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this statement. The task therefore has to be finished inside run_with_deadline() and
  // must not be stored for later.
  auto reply = fakes::run_with_deadline(rt, [&]() -> Task<Message> {
    auto socket = co_await WebSocket::connect(server->url("/v3/provisioning_session?x=1"));
    co_await socket->send_text(R"({"identifier":"abc"})");
    Message m = co_await socket->receive();
    co_await socket->close();
    co_return m;
  }());
  EXPECT_EQ(reply.kind, Message::Kind::Text);
  EXPECT_EQ(reply.payload, R"(echo {"identifier":"abc"})");
  while (server->finished_handlers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The client can be done before the handler has seen the close, so these values are compared
  // only after the wait for a finished handler.
  EXPECT_TRUE(closed);
  EXPECT_EQ(close_code, 0);
  EXPECT_EQ(target, "/v3/provisioning_session?x=1");
  EXPECT_EQ(user_agent, "none");
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server->port()));
}

// Whatever the server does next, receive() reports it without waiting for more.
TEST(WebSocket, ReportsControlFramesBinaryEndAndOversizedMessages) {
  // The limit is inclusive: 1024 * 1024 = 1048576 bytes must arrive as a Text message, while one
  // byte more must fail as TooLarge.
  const std::string at_cap(1024 * 1024, 'a');
  const struct {
    const char* name;
    std::function<Task<void>(WsPeer&)> server;
    // A case sets either kind or error. The one left empty makes the ASSERT in the wrong branch
    // fail before the optional is dereferenced.
    std::optional<Message::Kind> kind;  // none: receive throws
    std::size_t payload_size;
    std::optional<WsError::Kind> error;
  } cases[] = {
      {"ping", [](WsPeer& p) -> Task<void> { co_await p.ping(); co_await drain(p); }, Message::Kind::Ping, 0, {}},
      {"binary", [](WsPeer& p) -> Task<void> { co_await p.send_binary("\x01\x02"); co_await drain(p); },
       Message::Kind::Binary, 2, {}},
      {"close frame", [](WsPeer& p) -> Task<void> { co_await p.close(); }, Message::Kind::Close, 0, {}},
      {"abrupt end", [](WsPeer& p) -> Task<void> { p.drop(); co_return; }, Message::Kind::End, 0, {}},
      {"text at the cap", [&](WsPeer& p) -> Task<void> { co_await p.send_text(at_cap); co_await drain(p); },
       Message::Kind::Text, at_cap.size(), {}},
      {"text above the cap", [&](WsPeer& p) -> Task<void> { co_await p.send_text(at_cap + "b"); co_await drain(p); },
       std::nullopt, 0, WsError::Kind::TooLarge},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = fakes::FakeWsServer::start(c.server);
    try {
      Message m = fakes::run_with_deadline(rt, [&]() -> Task<Message> {
        auto socket = co_await WebSocket::connect(server->url());
        co_return co_await socket->receive();
      }());
      ASSERT_TRUE(c.kind) << "received a message";
      EXPECT_EQ(m.kind, *c.kind);
      EXPECT_EQ(m.payload.size(), c.payload_size);
    } catch (const WsError& e) {
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_EQ(e.kind(), *c.error);
      // The exact text can stand here because a single case expects an error; a further failing
      // case would need its own text.
      EXPECT_STREQ(e.what(), "WebSocket message larger than the limit of 1048576 bytes");
    }
  }
}

TEST(WebSocket, OpeningFailures) {
  auto stalled = fakes::FakeWsServer::start([](WsPeer&) -> Task<void> { co_return; }, {.stall_handshake = true});
  // A port with nothing listening: take one and let it go.
  std::uint16_t closed_port = 0;
  {
    // The server is destroyed at the end of this block and only its number is kept. The stalled
    // server is still running, so the two ports differ.
    auto gone = fakes::FakeWsServer::start([](WsPeer&) -> Task<void> { co_return; });
    closed_port = gone->port();
  }
  Runtime rt(2);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(rt, open_only(stalled->url(), {.limits = {.open = std::chrono::milliseconds(200)}})),
            WsError::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, Limits::kOpen);  // the short limit, not the default
  // One accepted connection shows that the TCP connect worked and that the time ran out in the
  // handshake after it.
  EXPECT_EQ(stalled->accepted_connections(), 1u);

  EXPECT_EQ(failure_of(rt, open_only("ws://127.0.0.1:" + std::to_string(closed_port) + "/")), WsError::Kind::Connect);
  // In turn: a scheme that is not WebSocket, no scheme at all, no host, and a port above 65535.
  for (const char* url : {"https://127.0.0.1/v3/provisioning_session", "127.0.0.1:80", "ws://", "ws://host:99999/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(failure_of(rt, open_only(url)), WsError::Kind::InvalidUrl);
  }
}

TEST(WebSocket, SecureConnectionsVerifyTheChainAndTheHostName) {
  const auto trusted_ca = fakes::make_ca("Corvane Test WS Root");
  const auto other_ca = fakes::make_ca("Unknown Root");
  const struct {
    const char* name;
    fakes::Identity server;
    bool succeeds;
    // Part of the expected error text, looked at only when the connection fails.
    const char* why;
  } cases[] = {
      {"trusted chain, right name", fakes::tls_server_identity(trusted_ca), true, ""},
      {"untrusted chain", fakes::tls_server_identity(other_ca), false, "unable to get local issuer certificate"},
      {"trusted chain, another host's name", fakes::tls_server_identity(trusted_ca, "other.example"), false,
       "hostname mismatch"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = fakes::FakeWsServer::start(
        [](WsPeer& p) -> Task<void> {
          // The server speaks first, so receiving "hi" proves that the TLS handshake and the
          // opening both went through.
          co_await p.send_text("hi");
          co_await drain(p);
        },
        {.tls = c.server});
    // The client is given the first CA alone in all cases, so a certificate issued by the other
    // one has no path to a root it knows.
    ConnectOptions options{.extra_roots = {trusted_ca.certificate}};
    try {
      Message m = fakes::run_with_deadline(rt, [&]() -> Task<Message> {
        auto socket = co_await WebSocket::connect(server->url(), options);
        co_return co_await socket->receive();
      }());
      // Both branches check succeeds: a message in a case meant to fail is caught here, and an
      // error in the good case is caught below.
      EXPECT_TRUE(c.succeeds);
      EXPECT_EQ(m.payload, "hi");
    } catch (const WsError& e) {
      EXPECT_FALSE(c.succeeds) << e.what();
      EXPECT_EQ(e.kind(), WsError::Kind::Tls) << e.what();
      EXPECT_THAT(std::string(e.what()), HasSubstr(c.why));
    }
  }
}

// Once the close frame is on the wire the closing has succeeded: however the server ends
// the connection after it, close() returns quietly within the close wait. Over TLS the
// server's missing close_notify is what used to turn this into a reset or a hang.
TEST(WebSocket, CloseSucceedsHoweverTheServerEndsTheConnection) {
  const auto ca = fakes::make_ca("Corvane Test WS Root");
  const auto identity = fakes::tls_server_identity(ca);
  const ConnectOptions options{.limits = {.close_wait = 300ms}, .extra_roots = {ca.certificate}};
  Runtime rt(2);
  for (const bool tls : {false, true}) {
    for (const auto& ending : fakes::rude_endings()) {
      SCOPED_TRACE(std::string(tls ? "wss: " : "ws: ") + ending.name);
      auto server = fakes::FakeWsServer::start(
          [&ending](WsPeer& p) -> Task<void> {
            // The message goes out before the rude ending, so the client has a working connection
            // and something to receive before it calls close().
            co_await p.send_text("done");
            co_await ending.end(p);
          },
          tls ? fakes::FakeWsServerOptions{.tls = identity} : fakes::FakeWsServerOptions{});
      const auto started = std::chrono::steady_clock::now();
      // The check spans connect() and receive() as well, so an ending that disturbs the delivery
      // of "done" fails here too.
      EXPECT_NO_THROW(fakes::run_with_deadline(rt, [&]() -> Task<void> {
        auto socket = co_await WebSocket::connect(server->url(), options);
        Message last = co_await socket->receive();
        // EXPECT and not ASSERT, because ASSERT contains a plain return, which a coroutine may not
        // have.
        EXPECT_EQ(last.payload, "done");
        co_await socket->close();
      }()));
      // Left after the close wait of 300 ms, not the default one.
      EXPECT_LT(std::chrono::steady_clock::now() - started, Limits::kCloseWait);
    }
  }
}

// The one failure of close(): the frame cannot be sent, here because the server reset
// the connection before it.
TEST(WebSocket, CloseFailsWhenTheFrameCannotBeSent) {
  auto server = fakes::FakeWsServer::start([](WsPeer& p) -> Task<void> {
    p.reset();
    co_return;
  });
  Runtime rt(2);
  EXPECT_EQ(failure_of(rt, [&]() -> Task<void> {
              auto socket = co_await WebSocket::connect(server->url());
              // The reset may already surface in receive(). That error is swallowed so that the
              // kind reported by failure_of() comes from close(), or from connect() if the opening
              // itself failed.
              try {
                (void)co_await socket->receive();
              } catch (const WsError&) {
              }
              co_await socket->close();
            }()),
            WsError::Kind::Io);
}

// Every wait for the server's next message is bounded, and the error says so.
TEST(WebSocket, ReceiveGivesUpOnASilentServer) {
  auto server = fakes::FakeWsServer::start([](WsPeer& p) -> Task<void> { co_await p.linger(); });
  Runtime rt(2);
  try {
    fakes::run_with_deadline(rt, [&]() -> Task<void> {
      // 200 ms is what the error text below prints as 0.2 s, so changing one means changing the
      // other.
      auto socket = co_await WebSocket::connect(server->url(), {.limits = {.wait = 200ms}});
      (void)co_await socket->receive();
    }());
    // Without this, a receive() that returned normally would let the test pass with nothing
    // checked.
    ADD_FAILURE() << "received a message";
  } catch (const WsError& e) {
    EXPECT_EQ(e.kind(), WsError::Kind::Timeout);
    EXPECT_STREQ(e.what(), "No message from the WebSocket server within 0.2 s");  // the short limit fired
  }
}
