/*
 * Builds exact reads and length-prefixed property-list frames on a stream that may deliver its
 * bytes in pieces. A frame takes two exact reads, the length and then the body, and only an end
 * before the first length byte counts as a normal close.
 */
#include "tests/fakes/service_stream.hpp"

#include <stdexcept>
#include <string>

#include "platform/bytes.hpp"

namespace fakes {

Task<bool> ServiceStream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    std::size_t n = co_await read_some(buffer.subspan(got));
    if (n == 0) {
      if (got == 0) co_return false;
      throw std::runtime_error("stream ended after " + std::to_string(got) + " of " +
                               std::to_string(buffer.size()) + " bytes");
    }
    got += n;
  }
  co_return true;
}

Task<std::optional<platform::plist::Value>> read_plist_frame(ServiceStream& stream) {
  std::uint8_t len_bytes[4];
  if (!co_await stream.read_exact(len_bytes)) co_return std::nullopt;
  const auto len = platform::load_be<std::uint32_t>(len_bytes);
  // The peer chooses this length, so it is checked against 64 MiB (67108864 bytes) before the body
  // is allocated.
  if (len > (64u << 20)) throw std::runtime_error("frame too long for a simulated service");
  Bytes body(len);
  if (len > 0 && !co_await stream.read_exact(body)) throw std::runtime_error("stream ended inside a frame");
  co_return platform::plist::parse(body);
}

Task<void> write_plist_frame(ServiceStream& stream, const platform::plist::Value& message) {
  std::string body = platform::plist::to_xml(message);
  Bytes frame;
  frame.reserve(4 + body.size());
  auto len = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: a body of 300 bytes (0x12C) gets the prefix 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(len >> shift));
  frame.insert(frame.end(), body.begin(), body.end());
  co_await stream.write_all(frame);
}

}  // namespace fakes
