// The byte stream beneath Beast, its time limit and teardown; reaching the server; the
// plain TCP transport.
#include "platform/ws/transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace platform::ws::detail {

void ByteStream::expires_after(std::chrono::steady_clock::duration limit) {
  const std::uint64_t serial = ++watch_->serial;
  watch_->expired = false;
  watch_->timer.expires_after(limit);
  watch_->timer.async_wait([watch = watch_, serial](error_code ec) {
    if (ec || watch->serial != serial || watch->transport == nullptr) return;
    watch->expired = true;
    watch->transport->shut();
  });
}

void ByteStream::expires_never() {
  ++watch_->serial;
  watch_->timer.cancel();
}

void beast_close_socket(ByteStream& stream) { stream.transport().shut(); }

void post_teardown(ByteStream& stream, Completion done) {
  stream.transport().shut();
  asio::post(stream.get_executor(), [done = std::move(done)]() mutable { done(error_code(), 0); });
}

async::Task<void> reach(Transport& transport, tcp::resolver& resolver, const Url& url) {
  error_code ec;
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw WsError(WsError::Kind::Connect, fmt::format("Resolving '{}' failed: {}", url.host, ec.message()));
  co_await asio::async_connect(transport.socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw WsError(WsError::Kind::Connect, fmt::format("Connecting to {}:{} failed: {}", url.host, url.port, ec.message()));
}

namespace {

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(const asio::any_io_executor& strand) : socket_(strand) {}

  void read_some(asio::mutable_buffer buffer, Completion done) override {
    socket_.async_read_some(buffer, [done = std::move(done)](error_code ec, std::size_t n) mutable { done(ec, n); });
  }
  void write_some(asio::const_buffer buffer, Completion done) override {
    socket_.async_write_some(buffer, [done = std::move(done)](error_code ec, std::size_t n) mutable { done(ec, n); });
  }
  async::Task<void> secure(const Url&) override { co_return; }
  tcp::socket& socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Transport> plain_transport(const asio::any_io_executor& strand) {
  return std::make_unique<PlainTransport>(strand);
}

}  // namespace platform::ws::detail
