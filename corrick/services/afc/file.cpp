/*
 * Writes and closes a device file through the borrowed AfcClient. Both operations go through
 * send_packet, which first has client() confirm that the handle is still held and then waits for
 * the reply. A handle already given up therefore fails with NoEstablishedConnection before a
 * packet is sent.
 */
#include "corrick/services/afc/file.hpp"

#include <algorithm>

#include "corrick/error.hpp"
#include "corrick/services/afc/afc.hpp"
#include "platform/bytes.hpp"

namespace corrick::services::afc {
namespace {

Bytes handle_payload(std::uint64_t fd) {
  Bytes out;
  platform::append_le<std::uint64_t>(out, fd);
  return out;
}

}  // namespace

AfcClient& AfcFileDescriptor::client() {
  // A handle that was given up (closed, or moved from) has no client to talk through.
  if (!client_ || inner_.released()) throw CorrickError(CorrickError::Kind::NoEstablishedConnection);
  return *client_;
}

Task<AfcPacket> AfcFileDescriptor::send_packet(AfcOpcode operation, std::span<const std::uint8_t> header_payload,
                                               std::span<const std::uint8_t> payload) {
  AfcClient& c = client();
  co_await c.send_packet(operation, header_payload, payload);
  co_return co_await c.read_packet();
}

Task<void> AfcFileDescriptor::write(std::span<const std::uint8_t> bytes) {
  const Bytes handle = handle_payload(inner_.fd());
  // For 2.5 MiB the offsets are 0, 1 MiB and 2 MiB, and the last piece is the remaining 0.5 MiB.
  for (std::size_t offset = 0; offset < bytes.size(); offset += write_piece_size) {
    auto piece = bytes.subspan(offset, std::min(write_piece_size, bytes.size() - offset));
    co_await send_packet(AfcOpcode::Write, handle, piece);
  }
}

Task<void> AfcFileDescriptor::close() && {
  try {
    co_await send_packet(AfcOpcode::FileClose, handle_payload(inner_.fd()), {});
    // Set only after the device has confirmed, so that release() stays silent on success but
    // prints its line on the failure path.
    inner_.mark_closed();
  } catch (...) {
    inner_.release();
    throw;
  }
  inner_.release();
  client_ = nullptr;
}

}  // namespace corrick::services::afc
