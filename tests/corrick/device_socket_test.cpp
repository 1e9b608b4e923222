// The TCP kind of DeviceSocket over loopback: framed messages both ways, a vectored
// write, and shutting down the writing side; and a stream that makes no progress under
// both clients of DeviceSocket.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "corrick/connection.hpp"
#include "corrick/usbmuxd/usbmuxd.hpp"
#include "platform/async/runtime.hpp"
#include "tests/fakes/deadline.hpp"

namespace {

namespace asio = boost::asio;
namespace plist = platform::plist;
using asio::ip::tcp;
using platform::async::Task;

// What each side saw; checked outside the coroutine: a fatal assertion returns, which a
// coroutine may not, and one around a co_await awaits in a condition
// (GCC 12: see platform/async/task.hpp).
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

// A broken peer: every read and write goes through without moving a byte.
class StalledSocket final : public corrick::DeviceSocket {
 public:
  explicit StalledSocket(executor_type executor) : executor_(std::move(executor)) {}
  executor_type get_executor() override { return executor_; }
  Task<std::size_t> read_some(std::span<std::uint8_t>) override { co_return 0; }
  Task<std::size_t> write_some(std::span<const std::uint8_t>) override { co_return 0; }
  Task<void> flush() override { co_return; }
  Task<void> shutdown_write() override { co_return; }
  Task<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>>) override { co_return 0; }
  bool is_write_vectored() const override { return false; }

 private:
  executor_type executor_;
};

// The CorrickError of a failed exchange, or none.
std::optional<corrick::CorrickError> failure(platform::async::Runtime& rt, Task<void> exchange) {
  try {
    fakes::run_with_deadline(rt, std::move(exchange));
  } catch (const corrick::CorrickError& e) {
    return e;
  }
  return std::nullopt;
}

// Zero-byte progress ends the exchange instead of spinning, in the message framing and the
// usbmuxd client alike; the stream is out of step then and is dropped.
TEST(StalledSocket, NoProgressFailsAsSocketAndDropsTheStream) {
  using K = corrick::CorrickError::Kind;
  platform::async::Runtime rt{1};
  const plist::Dictionary message{{"Request", "GetValue"}};
  auto stalled = [&] { return std::make_unique<StalledSocket>(rt.executor()); };
  auto device_send = [&](corrick::DeviceConnection& c) -> Task<void> { co_await c.send_plist(plist::Value(message)); };
  auto device_read = [](corrick::DeviceConnection& c) -> Task<void> { co_await c.read_plist(); };
  auto mux_send = [&](corrick::usbmuxd::UsbmuxdConnection& c) -> Task<void> { co_await c.send_plist(message); };
  auto mux_read = [](corrick::usbmuxd::UsbmuxdConnection& c) -> Task<void> { co_await c.read_plist(); };

  struct Case {
    const char* name;
    std::function<Task<void>()> first, second;
    boost::system::error_code io;
  };
  corrick::DeviceConnection sending(stalled(), "Corvane"), reading(stalled(), "Corvane");
  corrick::usbmuxd::UsbmuxdConnection mux_sending(stalled(), 0), mux_reading(stalled(), 0);
  const Case cases[] = {
      {"framing, write", [&] { return device_send(sending); }, [&] { return device_read(sending); },
       asio::error::broken_pipe},
      {"framing, read", [&] { return device_read(reading); }, [&] { return device_send(reading); }, asio::error::eof},
      {"usbmuxd, write", [&] { return mux_send(mux_sending); }, [&] { return mux_read(mux_sending); },
       asio::error::broken_pipe},
      {"usbmuxd, read", [&] { return mux_read(mux_reading); }, [&] { return mux_send(mux_reading); },
       asio::error::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = failure(rt, c.first());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind(), K::Socket);
    ASSERT_NE(first->io_error(), nullptr);
    EXPECT_EQ(*first->io_error(), c.io);
    auto second = failure(rt, c.second());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind(), K::NoEstablishedConnection);
  }
}

}  // namespace
