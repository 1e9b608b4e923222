// The HTTP client's bounds: a server that connects but never finishes the handshake, one
// that accepts a request and never answers, one that stops halfway through the body or
// trickles it, a body longer than the client holds, and the paused stream that is not a
// stall. Every limit under test is short and every other one long: a case shows that the
// short one fired by its name in the error and by ending well before the long ones could,
// never by a tight window of wall time, so that it holds on a loaded machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/async/runtime.hpp"
#include "platform/http/client.hpp"
#include "platform/http/stream.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/endless_body.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/fake_release_server.hpp"
#include "tests/support/nested_chain.hpp"
#include "tests/support/timed_reply.hpp"

namespace http = platform::http;
using fakes::FakeHttpResponse;
using fakes::FakeHttpServer;
using fakes::FakeReleaseServer;
using fakes::HttpRequestRecord;
using fakes::ScriptedReply;
using platform::async::Task;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

namespace {

using corvane::testing::chain_of;

using Outcome = corvane::testing::TimedReply;

// Sends and reads the whole body, as a caller of the buffered client does.
Task<Outcome> fetch(http::HttpClient client, http::Request request) {
  return corvane::testing::timed_reply(client.send(std::move(request)));
}

// Restores the process's limits when the test ends.
struct DefaultLimits {
  http::TimeLimits before = http::default_time_limits();
  ~DefaultLimits() { http::set_default_time_limits(before); }
};

class HttpLimitsTest : public ::testing::Test {
 protected:
  // Through a buffered client built with `limits` as the process's defaults.
  Outcome run(http::TimeLimits limits, http::Request request) {
    http::set_default_time_limits(limits);
    return fakes::run_with_deadline(rt_, fetch(http::HttpClient::build(), std::move(request)));
  }
  Outcome run(http::TimeLimits limits, std::string url) { return run(limits, http::Request(http::Method::Get, url)); }
  DefaultLimits restore_;
  platform::async::Runtime rt_{2, 1};
  std::unique_ptr<FakeHttpServer> server_ = FakeHttpServer::start();
  FakeReleaseServer scripted_;
};

// A TCP listener that never accepts: the kernel completes the TCP handshake, nobody ever
// answers the TLS client hello.
struct SilentListener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::string https_url() const { return "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"; }
};

TEST_F(HttpLimitsTest, EveryWaitOnASilentServerEndsWithItsLimitNamed) {
  server_->route("", "/hang", [](const HttpRequestRecord&) { return FakeHttpResponse::hang(); });
  ScriptedReply halfway;
  halfway.pieces = {std::string(3000, 'a'), std::string(3000, 'b')};
  halfway.pause = std::chrono::minutes(1);
  scripted_.serve("/halfway", halfway);
  // Ten bytes every 100 ms: never silent for the stall limit, far below 1 KiB/s.
  ScriptedReply trickle;
  for (int i = 0; i < 100; ++i) trickle.pieces.push_back(std::string(10, 't'));
  trickle.pause = milliseconds(100);
  scripted_.serve("/trickle", trickle);
  SilentListener silent;

  const milliseconds short_limit{250}, long_limit{20'000}, window{1000};
  const http::LowSpeedLimit never_slow{0, long_limit};
  struct Case {
    const char* what;
    http::TimeLimits limits;
    milliseconds fires_after;
    std::string url;
    http::HttpError::Kind kind;
    std::string cause;
  } cases[] = {
      {"the TLS handshake never answered", {short_limit, long_limit, long_limit, long_limit, never_slow}, short_limit,
       silent.https_url(), http::HttpError::Kind::Request, "timed out connecting to the server (limit 250 ms)"},
      {"no reply: the stall limit", {long_limit, short_limit, long_limit, long_limit, never_slow}, short_limit,
       server_->base_url() + "/hang", http::HttpError::Kind::Request, "timed out: no data for 250 ms"},
      {"no reply: the whole-request limit", {long_limit, long_limit, short_limit, long_limit, never_slow}, short_limit,
       server_->base_url() + "/hang", http::HttpError::Kind::Request, "timed out: no complete reply within 250 ms"},
      // (The whole-request limit on a server too silent to finish even the handshake in time.)
      {"the whole-request limit before the handshake", {long_limit, long_limit, short_limit, long_limit, never_slow},
       short_limit, silent.https_url(), http::HttpError::Kind::Request, "timed out: no complete reply within 250 ms"},
      {"no reply headers: a download's head limit", {long_limit, long_limit, std::nullopt, short_limit, never_slow},
       short_limit, server_->base_url() + "/hang", http::HttpError::Kind::Request,
       "timed out: no reply headers within 250 ms"},
      {"the body stops halfway", {long_limit, short_limit, std::nullopt, long_limit, never_slow}, short_limit,
       scripted_.base_url() + "/halfway", http::HttpError::Kind::Body, "timed out: no data for 250 ms"},
      {"the body trickles: the low-speed limit", {long_limit, long_limit, std::nullopt, long_limit, {1024, window}},
       window, scripted_.base_url() + "/trickle", http::HttpError::Kind::Body,
       "timed out: slower than 1024 bytes/s for 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome got = run(c.limits, c.url);
    EXPECT_EQ(got.kind, c.kind) << got.failure;
    EXPECT_THAT(got.failure, HasSubstr(c.cause));
    // The cause names the limit that fired; it did not fire early.
    EXPECT_GE(got.took, c.fires_after - milliseconds(20));
  }
}

TEST_F(HttpLimitsTest, BytesThatKeepComingRestartTheStallClock) {
  // Eight pieces 120 ms apart: the body takes about a second, longer than the stall
  // limit of 300 ms, and never stalls.
  ScriptedReply trickle;
  for (int i = 0; i < 8; ++i) trickle.pieces.push_back(std::string(100, static_cast<char>('a' + i)));
  trickle.pause = milliseconds(120);
  scripted_.serve("/trickle", trickle);

  Outcome got = run({milliseconds(2000), milliseconds(300), std::nullopt}, scripted_.base_url() + "/trickle");
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.body_size, 800u);
  EXPECT_GE(got.took, milliseconds(800));
}

// Reads a body whole through a stream, at most `max_body` bytes.
Task<Outcome> fetch_whole(http::StreamingClient client, http::Request request, std::size_t max_body) {
  Outcome out;
  try {
    http::Response reply = co_await client.fetch(std::move(request), max_body);
    out.body_size = reply.bytes().size();
  } catch (const http::HttpError& e) {
    out.failure = chain_of(e);
    out.kind = e.kind();
  }
  co_return out;
}

// A GET, or a POST whose body (over 1 MiB) is large enough that curl would, left to its
// defaults, ask the server to confirm it first: the reply's body is bounded either way.
http::Request request_to(http::Method method, std::string url) {
  http::Request request(method, std::move(url));
  if (method == http::Method::Post) request.set_body(std::string(1536 * 1024, 'p'));
  return request;
}

TEST_F(HttpLimitsTest, ABodyPastTheSizeLimitFailsBeforeItIsHeld) {
  const std::size_t limit = 4096;
  server_->route("", "/exact", [&](const HttpRequestRecord&) { return FakeHttpResponse::text(200, std::string(limit, 'x')); });
  server_->route("", "/over", [&](const HttpRequestRecord&) { return FakeHttpResponse::text(200, std::string(limit + 1, 'x')); });
  server_->route_takeover("", "/endless", fakes::endless_body(std::string(1000, 'e')));
  server_->route_takeover("", "/endless-bytes", fakes::endless_body("{"));  // a chunk for every byte
  auto whole = [&](http::Method method, const char* path) {
    return fakes::run_with_deadline(
        rt_, fetch_whole(http::StreamingClient::build(), request_to(method, server_->base_url() + path), limit));
  };

  for (http::Method method : {http::Method::Get, http::Method::Post}) {
    SCOPED_TRACE(http::method_name(method));
    Outcome exact = whole(method, "/exact");
    EXPECT_EQ(exact.failure, "");
    EXPECT_EQ(exact.body_size, limit);
    for (const char* path : {"/over", "/endless", "/endless-bytes"}) {
      SCOPED_TRACE(path);
      Outcome got = whole(method, path);
      EXPECT_EQ(got.kind, http::HttpError::Kind::Body) << got.failure;
      EXPECT_THAT(got.failure, HasSubstr("the reply is longer than 4096 bytes"));
    }
    // The buffered client holds at most its own bound.
    Outcome buffered = run({}, request_to(method, server_->base_url() + "/endless"));
    EXPECT_EQ(buffered.kind, http::HttpError::Kind::Body) << buffered.failure;
    EXPECT_THAT(buffered.failure, HasSubstr("the reply is longer than 16777216 bytes"));
  }
  // Every POST went out whole, without waiting on a confirmation the server never sends.
  for (const HttpRequestRecord& r : server_->requests()) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.header("Expect"), nullptr) << r.target;
    EXPECT_EQ(r.body.size(), 1536u * 1024) << r.target;
  }
  // The endless bodies' connections are closed, not drained.
  EXPECT_TRUE(server_->wait_until_idle(std::chrono::seconds(5)));
}

// Sends through a stream and pulls its body, resting `rest` before each pull.
Task<Outcome> pull_resting(http::StreamingClient client, std::string url, milliseconds rest) {
  Outcome out;
  const auto start = Clock::now();
  try {
    http::ResponseStream reply = co_await client.send(http::Request(http::Method::Get, url));
    for (;;) {
      co_await platform::async::sleep_for(rest);
      std::optional<http::Bytes> piece = co_await reply.next();
      if (!piece) break;
      out.body_size += piece->size();
    }
  } catch (const http::HttpError& e) {
    out.failure = chain_of(e);
    out.kind = e.kind();
  }
  out.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  co_return out;
}

TEST_F(HttpLimitsTest, AStreamStallsOnlyWhenTheServerDoes) {
  // A reader slower than the stall limit holds curl paused with a full buffer: the
  // server is not at fault, and the body arrives whole.
  const std::string big(3 * 1024 * 1024, 'z');
  scripted_.serve("/big", ScriptedReply::body(200, big));
  http::StreamingConfig config;
  // (A stall limit of some hundred milliseconds, since the server in this process may
  // itself be starved that long on a loaded machine before the reader's buffer is full.)
  config.limits = {milliseconds(2000), milliseconds(600), std::nullopt};
  Outcome slow_reader =
      fakes::run_with_deadline(rt_, pull_resting(http::StreamingClient::build(config), scripted_.base_url() + "/big", milliseconds(1000)));
  EXPECT_EQ(slow_reader.failure, "");
  EXPECT_EQ(slow_reader.body_size, big.size());

  // A download that stops halfway ends by the stall limit, with what came before it.
  ScriptedReply halfway;
  halfway.pieces = {std::string(5000, 'a'), std::string(5000, 'b')};
  halfway.pause = std::chrono::minutes(1);
  scripted_.serve("/halfway", halfway);
  Outcome stalled =
      fakes::run_with_deadline(rt_, pull_resting(http::StreamingClient::build(config), scripted_.base_url() + "/halfway", {}));
  EXPECT_EQ(stalled.kind, http::HttpError::Kind::Body) << stalled.failure;
  EXPECT_THAT(stalled.failure, HasSubstr("timed out: no data for 600 ms"));
  EXPECT_EQ(stalled.body_size, 5000u);
  // Before the server's own pause of a minute could have ended it.
  EXPECT_LT(stalled.took, halfway.pause);
}

TEST(HttpLimitDefaults, ClientsTakeTheProcessDefaultsWhenTheyAreBuilt) {
  const DefaultLimits restore;
  const http::TimeLimits real = http::default_time_limits();
  EXPECT_EQ(real.connect, std::chrono::seconds(15));
  EXPECT_EQ(real.stall, std::chrono::seconds(30));
  EXPECT_EQ(real.total, std::chrono::seconds(60));
  EXPECT_EQ(real.head, std::chrono::seconds(60));
  EXPECT_EQ(real.low_speed.bytes_per_second, 1024u);
  EXPECT_EQ(real.low_speed.window, std::chrono::seconds(60));

  const http::TimeLimits before = http::set_default_time_limits({milliseconds(1), milliseconds(2), std::nullopt});
  EXPECT_EQ(http::StreamingConfig().limits.stall, milliseconds(2));
  EXPECT_FALSE(http::StreamingConfig().limits.total);
  http::set_default_time_limits(before);
  EXPECT_EQ(http::StreamingConfig().limits.stall, std::chrono::seconds(30));
}

}  // namespace
