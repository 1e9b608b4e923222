// The TCP kind of DeviceSocket over loopback: framed messages both ways, a vectored
// write, and shutting down the writing side.
#include <gtest/gtest.h>

#include <vector>

#include "corrick/connection.hpp"
#include "platform/async/runtime.hpp"
#include "tests/fakes/deadline.hpp"

namespace {

namespace asio = boost::asio;
namespace plist = platform::plist;
using asio::ip::tcp;
using platform::async::Task;

// What each side saw; checked outside the coroutine (GCC 12 cannot compile the
// assertion macros around co_await).
struct Seen {
  plist::Dictionary request, reply;
  bool vectored = false;
  std::size_t first_write = 0;
  corrick::Bytes raw;
  bool eof_after_shutdown = false;
};

Task<Seen> exchange(tcp::acceptor& acceptor, const plist::Dictionary& request, const plist::Dictionary& reply) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  corrick::DeviceConnection host(std::make_unique<corrick::TcpDeviceSocket>(std::move(client)), "Corvane");
  corrick::DeviceConnection device(std::make_unique<corrick::TcpDeviceSocket>(std::move(server)), "device");
  Seen seen;

  co_await host.send_plist(plist::Value(request));
  seen.request = co_await device.read_plist();
  co_await device.send_plist(plist::Value(reply));
  seen.reply = co_await host.read_plist();

  corrick::DeviceSocket& s = *host.socket();
  seen.vectored = s.is_write_vectored();
  const corrick::Bytes a{1, 2, 3}, b{4, 5};
  const std::vector<std::span<const std::uint8_t>> pieces{a, b};
  std::size_t written = co_await s.write_vectored(pieces);
  seen.first_write = written;
  const corrick::Bytes all{1, 2, 3, 4, 5};
  if (written < all.size()) co_await host.send_raw(std::span(all).subspan(written));  // the rest, if any
  co_await s.flush();
  co_await s.shutdown_write();
  seen.raw = co_await device.read_raw(5);
  try {
    co_await device.read_raw(1);
  } catch (const corrick::CorrickError& e) {
    seen.eof_after_shutdown = e.kind() == corrick::CorrickError::Kind::Socket && *e.io_error() == asio::error::eof;
  }
  co_return seen;
}

TEST(TcpDeviceSocket, CarriesFramesVectoredWritesAndShutdown) {
  platform::async::Runtime rt{1};
  tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const plist::Dictionary request{{"Request", "StartSession"}, {"HostID", "H"}};
  const plist::Dictionary reply{{"Request", "StartSession"}, {"EnableSessionSSL", true}};
  Seen seen = fakes::run_with_deadline(rt, exchange(acceptor, request, reply));
  EXPECT_EQ(seen.request, request);
  EXPECT_EQ(seen.reply, reply);
  EXPECT_TRUE(seen.vectored);
  EXPECT_GT(seen.first_write, 0u);
  EXPECT_EQ(seen.raw, (corrick::Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(seen.eof_after_shutdown);
}

}  // namespace
