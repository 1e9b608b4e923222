#pragma once
// The byte stream a simulated device service talks over: a plain socket or a TLS
// stream, whichever the simulated device hands to the service.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/bytes.hpp"
#include "platform/plist/value.hpp"

namespace fakes {

using platform::async::Task;
using platform::Bytes;

class ServiceStream {
 public:
  virtual ~ServiceStream() = default;
  // Reads what is there (at least one byte); 0 means the peer closed the stream.
  virtual Task<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
  virtual Task<void> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Closes the stream at once (both directions).
  virtual void close() = 0;

  // Fills `buffer` completely. Returns false when the peer closed the stream before the
  // first byte; a stream that ends part-way throws.
  Task<bool> read_exact(std::span<std::uint8_t> buffer);
};

// Adapts any Asio stream (socket, ssl::stream) that outlives the adapter.
template <class Stream>
class AsioServiceStream : public ServiceStream {
 public:
  explicit AsioServiceStream(Stream& stream) : stream_(stream) {}

  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    boost::system::error_code ec;
    auto n = co_await stream_.async_read_some(
        boost::asio::buffer(buffer.data(), buffer.size()),
        boost::asio::redirect_error(platform::async::use_awaitable, ec));
    if (ec && n == 0) co_return 0;  // end of stream or reset: the peer is gone
    co_return n;
  }
  Task<void> write_all(std::span<const std::uint8_t> bytes) override {
    co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                      platform::async::use_awaitable);
  }
  void close() override {
    boost::system::error_code ec;
    lowest(stream_).close(ec);
  }

 private:
  template <class S>
  static auto& lowest(S& s) {
    if constexpr (requires { s.next_layer(); }) {
      return lowest(s.next_layer());
    } else {
      return s;
    }
  }
  Stream& stream_;
};

// Message frames of the property-list services: a 4-byte big-endian length, then the
// property list. read_frame returns none when the peer closed the stream between frames.
Task<std::optional<platform::plist::Value>> read_plist_frame(ServiceStream& stream);
Task<void> write_plist_frame(ServiceStream& stream, const platform::plist::Value& message);

}  // namespace fakes
