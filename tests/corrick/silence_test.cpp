// The silence limit a caller puts on a provider's connections: a device that reads a
// request and never answers fails the wait with the silence error, over plain and TLS
// connections alike, while a peer whose bytes keep coming, however slowly, is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corrick/services/lockdown.hpp"
#include "corrick/silence.hpp"
#include "tests/support/device_error.hpp"
#include "tests/support/device_harness.hpp"

namespace {

using corrick::CorrickError;
using corrick::services::LockdownClient;
using corrick_test::error_of;
using platform::async::Task;
namespace asio = boost::asio;

// Long enough for a TLS handshake on a busy machine, short enough not to slow the suite.
constexpr std::chrono::milliseconds kSilenceTestLimit{1000};

// Lockdown's device name, asked in a session (so over TLS) or before one.
Task<std::string> device_name(corrick::DeviceProviderKind provider, bool in_session) {
  auto client = co_await LockdownClient::connect(provider);
  if (in_session) co_await client.start_session(co_await provider.get_pairing_file());
  const platform::plist::Value name = co_await client.get_value("DeviceName");
  co_return *name.as_string();
}

Task<corrick::services::StartedService> start_afc(corrick::DeviceProviderKind provider) {
  auto client = co_await LockdownClient::connect(provider);
  co_await client.start_session(co_await provider.get_pairing_file());
  co_return co_await client.start_service("com.apple.afc");
}

TEST(SilenceWatch, AWaitWithoutAnAnswerFailsOnceTheLimitRunsOut) {
  struct Case {
    const char* what;
    const char* unanswered;
    std::function<Task<void>(corrick::DeviceProviderKind)> step;
  };
  const Case cases[] = {
      {"a plain GetValue", "GetValue",
       [](corrick::DeviceProviderKind p) -> Task<void> { co_await device_name(std::move(p), false); }},
      {"StartService inside the TLS session", "StartService",
       [](corrick::DeviceProviderKind p) -> Task<void> { co_await start_afc(std::move(p)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::DeviceHarness h;
    const corrick::DeviceProviderKind provider =
        corrick::DeviceProviderKind(h.provider()).bounded_by(std::make_shared<corrick::SilenceWatch>(kSilenceTestLimit));
    h.device->stop_answering(c.unanswered);

    const auto start = std::chrono::steady_clock::now();
    const CorrickError e = error_of([&] { h.run(c.step(provider)); });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.kind(), CorrickError::Kind::Socket) << e.what();
    ASSERT_TRUE(e.io_error());
    EXPECT_EQ(*e.io_error(), corrick::silence_error());
    EXPECT_EQ(e.cause(), "the device stopped answering");
    EXPECT_GE(waited, kSilenceTestLimit);

    // The same provider serves a device that answers: the limit only ends silent waits.
    h.device->answer_again();
    EXPECT_EQ(h.run(device_name(provider, true)), "Test iPhone");
  }
}

constexpr std::chrono::milliseconds kTrickleLimit{1000};
constexpr std::chrono::milliseconds kTrickleGap{50};
constexpr std::size_t kTricklePieces = 60;  // three seconds in all

// Sends one byte after each gap.
Task<void> send_slowly(std::shared_ptr<asio::ip::tcp::socket> server) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < kTricklePieces; ++i) {
    timer.expires_after(kTrickleGap);
    co_await timer.async_wait(asio::use_awaitable);
    const auto byte = static_cast<std::uint8_t>(i);
    co_await asio::async_write(*server, asio::buffer(&byte, 1), asio::use_awaitable);
  }
}

Task<corrick::Bytes> read_trickle() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  auto client = std::make_unique<corrick::TcpDeviceSocket>(asio::ip::tcp::socket(ex));
  auto& native = client->native();
  std::unique_ptr<corrick::DeviceSocket> watched = corrick::SilenceWatch(kTrickleLimit).watch(std::move(client));
  co_await native.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = std::make_shared<asio::ip::tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
  asio::co_spawn(ex, send_slowly(server), asio::detached);
  corrick::DeviceConnection connection(std::move(watched), "Corvane");
  co_return co_await connection.read_raw(kTricklePieces);
}

// A reply whose bytes come one by one, each well within the limit, and all of them
// together taking several times the limit.
TEST(SilenceWatch, APeerThatKeepsSendingNeverRunsOut) {
  platform::async::Runtime rt{2, 1};
  const corrick::Bytes got = fakes::run_with_deadline(rt, read_trickle(), std::chrono::seconds(60));
  ASSERT_EQ(got.size(), kTricklePieces);
  EXPECT_EQ(got.back(), kTricklePieces - 1);
}

}  // namespace
