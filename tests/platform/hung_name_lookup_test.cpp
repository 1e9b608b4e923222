// A name lookup that never ends, with the name server silent: the HTTP client's transfer
// thread, the other transfers' clocks, the engine's stop and the WebSocket opening must not
// wait for it. Each test runs again in a private mount namespace whose resolver asks only
// the silent server (tests/fakes/silent_name_server.hpp); a lookup there hangs 30 s, so a
// step that ends within kNotWaitingOnALookup did not wait on one, however loaded the
// machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "platform/async/runtime.hpp"
#include "platform/http/stream.hpp"
#include "platform/ws/ws.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_release_server.hpp"
#include "tests/fakes/fake_ws_server.hpp"
#include "tests/fakes/silent_name_server.hpp"
#include "tests/support/timed_reply.hpp"

namespace http = platform::http;
using fakes::ScriptedReply;
using fakes::SilentNameServer;
using platform::async::Task;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

namespace {

using HungClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kNotWaitingOnALookup = SilentNameServer::kLookupHang / 3;

using corvane::testing::TimedReply;

Task<TimedReply> fetch_and_time(http::StreamingClient client, std::string url) {
  return corvane::testing::timed_reply(client.fetch(http::Request(http::Method::Get, url), 1 << 20));
}

Task<void> send_and_drop(http::StreamingClient client, std::string url) {
  try {
    co_await client.send(http::Request(http::Method::Get, url));
  } catch (const http::HttpError&) {
  }
}

http::StreamingClient client_with(milliseconds connect, milliseconds stall) {
  http::StreamingConfig config;
  config.limits = {connect, stall, std::nullopt};
  return http::StreamingClient::build(std::move(config));
}

std::string hung_url() { return "http://" + SilentNameServer::host() + "/"; }

class HungNameLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dns_.inside()) return;
    if (std::string why = dns_.run_inside(); !why.empty()) GTEST_SKIP() << why;
  }
  SilentNameServer dns_;
};

TEST_F(HungNameLookupTest, OtherTransfersGoOnWhileALookupHangs) {
  if (!dns_.inside()) return;
  platform::async::Runtime rt{2, 1};
  fakes::FakeReleaseServer server;
  // Ten pieces 200 ms apart under a stall limit of 1 s: the body stalls only if the
  // transfer thread stops reading, or counts the time it was held against the server.
  ScriptedReply trickle;
  for (int i = 0; i < 10; ++i) trickle.pieces.push_back(std::string(10, static_cast<char>('a' + i)));
  trickle.pause = milliseconds(200);
  server.serve("/trickle", trickle);
  server.serve("/hello", ScriptedReply::body(200, "hello"));

  auto trickling = platform::async::spawn_future(
      rt, fetch_and_time(client_with(milliseconds(5000), milliseconds(1000)), server.base_url() + "/trickle"));
  // Curl gives up on the lookup when the connect limit passes, and its thread goes on.
  auto hung = platform::async::spawn_future(rt, fetch_and_time(client_with(milliseconds(500), milliseconds(20'000)), hung_url()));
  ASSERT_TRUE(dns_.wait_for_query(std::chrono::seconds(10)));

  ASSERT_EQ(hung.wait_for(kNotWaitingOnALookup), std::future_status::ready) << "the transfer waited on its lookup";
  const TimedReply gave_up = hung.get();
  EXPECT_THAT(gave_up.failure, HasSubstr("timed out connecting to the server (limit 500 ms)"));

  // Started after the lookup was given up on, with its thread still waiting.
  const TimedReply next = fakes::run_with_deadline(
      rt, fetch_and_time(client_with(milliseconds(5000), milliseconds(5000)), server.base_url() + "/hello"),
      kNotWaitingOnALookup);
  EXPECT_EQ(next.failure, "");
  EXPECT_EQ(next.body_size, 5u);

  ASSERT_EQ(trickling.wait_for(kNotWaitingOnALookup), std::future_status::ready);
  const TimedReply trickled = trickling.get();
  EXPECT_EQ(trickled.failure, "");
  EXPECT_EQ(trickled.body_size, 100u);
}

TEST_F(HungNameLookupTest, TheLastClientGoesWithoutWaitingForTheLookup) {
  if (!dns_.inside()) return;
  std::optional<http::StreamingClient> client = client_with(milliseconds(60'000), milliseconds(60'000));
  {
    platform::async::Runtime rt{1, 1};
    rt.spawn(send_and_drop(*client, hung_url()));
    ASSERT_TRUE(dns_.wait_for_query(std::chrono::seconds(10)));
  }  // the abandoned task's stream drops its transfer
  // The last hold on the engine: its thread stops and is joined here.
  const auto start = HungClock::now();
  client.reset();
  EXPECT_LT(HungClock::now() - start, kNotWaitingOnALookup);
}

Task<void> open_and_close(std::string url, platform::ws::ConnectOptions options) {
  auto socket = co_await platform::ws::WebSocket::connect(std::move(url), std::move(options));
  co_await socket->close();
}

TEST_F(HungNameLookupTest, AWebSocketOpeningEndsAtItsDeadlineAndTheNextOneGoesOn) {
  if (!dns_.inside()) return;
  auto server = fakes::FakeWsServer::start([](fakes::WsPeer& peer) -> Task<void> {
    while (co_await peer.receive()) {
    }
  });
  auto rt = std::make_unique<platform::async::Runtime>(2, 1);
  platform::ws::ConnectOptions short_open;
  short_open.limits.open = milliseconds(500);

  const auto start = HungClock::now();
  std::optional<platform::ws::WsError::Kind> kind;
  try {
    fakes::run_with_deadline(*rt, open_and_close("ws://" + SilentNameServer::host() + "/", short_open),
                             kNotWaitingOnALookup);
  } catch (const platform::ws::WsError& e) {
    kind = e.kind();
  }
  EXPECT_EQ(kind, platform::ws::WsError::Kind::Timeout);
  EXPECT_LT(HungClock::now() - start, kNotWaitingOnALookup);
  EXPECT_TRUE(dns_.wait_for_query(milliseconds(0)));

  // The next opening's lookup is not queued behind the hung one.
  EXPECT_NO_THROW(fakes::run_with_deadline(*rt, open_and_close(server->url("/"), {}), kNotWaitingOnALookup));

  // Nor does the runtime's end wait for it.
  const auto stopping = HungClock::now();
  rt.reset();
  EXPECT_LT(HungClock::now() - stopping, kNotWaitingOnALookup);
}

}  // namespace
