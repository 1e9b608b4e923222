/*
 * Repeats a socket's partial writes or reads until the whole span is done, shrinking it by each
 * returned count.
 */
#include "corrick/device_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace corrick {

Task<void> write_all(DeviceSocket& socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = co_await socket.write_some(bytes);
    // A zero count would leave the span unchanged and the loop repeating without progress.
    if (n == 0) throw boost::system::system_error(boost::asio::error::broken_pipe);
    bytes = bytes.subspan(n);
  }
}

Task<void> read_exact(DeviceSocket& socket, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    const std::size_t n = co_await socket.read_some(buffer);
    if (n == 0) throw boost::system::system_error(boost::asio::error::eof);
    buffer = buffer.subspan(n);
  }
}

}  // namespace corrick
