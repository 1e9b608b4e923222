/*
 * Runs AFC requests over one device connection as pairs: an operation sends one packet, then reads
 * one reply before it finishes. Replies are matched to requests by order alone, so operations on
 * one client must not overlap. read_packet turns a refused header or an error status into an
 * exception, which is why the folder calls that need no data simply await it.
 */
#include "corrick/services/afc/afc.hpp"

#include <fmt/format.h>

#include "corrick/services/connect_service.hpp"
#include "corrick/error.hpp"
#include "platform/bytes.hpp"
#include "platform/log/log.hpp"

namespace corrick::services::afc {
namespace {

constexpr std::string_view kAfcLogTarget = "corrick::services::afc";
constexpr std::string_view kAfcPacketLogTarget = "corrick::services::afc::packet";

}  // namespace

// The coroutine holds provider by reference, so the provider must stay alive until this task
// finishes.
Task<AfcClient> AfcClient::connect(const DeviceProvider& provider) {
  co_return AfcClient(co_await connect_service(provider, service_name));
}

Task<void> AfcClient::send_packet(AfcOpcode operation, std::span<const std::uint8_t> header_payload,
                                  std::span<const std::uint8_t> payload) {
  // The first packet gets number 0. The counter moves on before the send is awaited.
  auto header = request_header(packet_counter_++, operation, header_payload.size(), payload.size());
  co_await connection_.send_raw(serialize_packet(header, header_payload, payload));
}

Task<AfcPacket> AfcClient::read_packet() {
  Bytes raw = co_await connection_.read_raw(header_size);
  AfcPacket packet;
  packet.header = AfcPacketHeader::decode(std::span<const std::uint8_t, header_size>(raw.data(), header_size));
  try {
    // Identity comes before the lengths: with a wrong magic or operation the length fields mean
    // nothing.
    check_reply_identity(packet.header);
  } catch (...) {
    connection_.take_socket();  // the rest of the packet is unread: out of step
    throw;
  }
  LOG_DEBUG(kAfcPacketLogTarget, "afc header: {}", packet.header.render());
  try {
    // Must pass before the subtractions below, which are unsigned and would wrap on inconsistent
    // lengths.
    check_reply_lengths(packet.header);
  } catch (...) {
    connection_.take_socket();  // the rest of the packet is unread: out of step
    throw;
  }
  const auto& h = packet.header;
  // Both lengths count from the start of the packet. With header_payload_len 48 and entire_len
  // 148, this reads 8 bytes and the next read takes 100.
  packet.header_payload = co_await connection_.read_raw(h.header_payload_len - header_size);
  if (h.entire_len != h.header_payload_len) {
    packet.payload = co_await connection_.read_raw(h.entire_len - h.header_payload_len);
  }
  LOG_DEBUG(kAfcPacketLogTarget, "Recv afc: {}", packet.render());

  // The whole packet has been read by now, so the failures below leave the stream in step and the
  // connection is kept, unlike after a refused header.
  if (h.operation != static_cast<std::uint64_t>(AfcOpcode::Status)) co_return packet;
  if (packet.header_payload.size() < 8) {
    LOG_ERROR(kAfcLogTarget, "AFC returned error opcode, but not a code");
    throw CorrickError::unexpected_response("AFC error status response too short for error code");
  }
  if (auto error = afc_error_from_status(platform::load_le<std::uint64_t>(packet.header_payload))) throw CorrickError::afc(*error);
  co_return packet;
}

Task<void> AfcClient::make_dir(std::string path) {
  co_await send_packet(AfcOpcode::MakeDir, platform::as_bytes(path), {});
  co_await read_packet();
}

Task<std::vector<std::string>> AfcClient::read_dir(std::string path) {
  co_await send_packet(AfcOpcode::ReadDir, platform::as_bytes(path), {});
  AfcPacket reply = co_await read_packet();
  // A success Status also gets through read_packet, and its payload must not be taken for a folder
  // listing.
  if (reply.header.operation != static_cast<std::uint64_t>(AfcOpcode::Data)) {
    throw CorrickError::unexpected_response(
        fmt::format("AFC ReadDir answered with {} instead of Data", opcode_name(reply.header.operation)));
  }
  co_return parse_dir_listing(reply.payload);
}

Task<void> AfcClient::remove_path(std::string path) {
  co_await send_packet(AfcOpcode::RemovePath, platform::as_bytes(path), {});
  co_await read_packet();
}

Task<AfcFileDescriptor> AfcClient::open(std::string path, std::uint64_t mode) {
  // The mode comes first as 8 little-endian bytes, then the path without a terminating NUL: mode 3
  // with "/a" gives 10 bytes.
  Bytes header_payload;
  platform::append_le<std::uint64_t>(header_payload, mode);
  header_payload.insert(header_payload.end(), path.begin(), path.end());
  co_await send_packet(AfcOpcode::FileOpen, header_payload, {});
  AfcPacket reply = co_await read_packet();
  if (reply.header_payload.size() < 8) {
    LOG_WARN(kAfcLogTarget, "Header payload fd is less than 8 bytes");
    throw CorrickError::unexpected_response("AFC FileOpen response header payload too short for fd");
  }
  // The handle keeps a pointer to this client, so the client must not be moved or destroyed while
  // the handle is in use.
  co_return AfcFileDescriptor(*this, std::move(path), platform::load_le<std::uint64_t>(reply.header_payload));
}

}  // namespace corrick::services::afc
