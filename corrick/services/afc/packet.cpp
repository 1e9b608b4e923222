/*
 * Builds, encodes, decodes and checks AFC packets in memory, without any I/O. An outgoing packet
 * goes from request_header to serialize_packet. An incoming header goes through decode, the
 * identity check and then the length checks, after which its lengths can be subtracted without
 * wrapping. The render functions produce the text for debug lines.
 */
#include "corrick/services/afc/packet.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "corrick/error.hpp"
#include "platform/bytes.hpp"

namespace corrick::services::afc {
namespace {

// Indexed by opcode minus 1: Write is 16 and sits at index 15. The order must follow AfcOpcode,
// and the size must match the upper bound in is_known_opcode.
constexpr std::array<std::string_view, 30> opcode_names{
    "Status",      "Data",       "ReadDir",   "ReadFile",    "WriteFile",     "WritePart",
    "Truncate",    "RemovePath", "MakeDir",   "GetFileInfo", "GetDevInfo",    "WriteFileAtom",
    "FileOpen",    "FileOpenRes", "Read",     "Write",       "FileSeek",      "FileTell",
    "FileTellRes", "FileClose",  "FileSetSize", "GetConInfo", "SetConOptions", "RenamePath",
    "SetFsBs",     "SetSocketBs", "FileLock",  "MakeLink",    "GetFileHash",   "SetFileTime",
};

// At most this many bytes of a byte string appear in a debug line.
constexpr std::size_t render_limit = 64;

// The bytes 01 ff give "<2 bytes: 01 ff>" and an empty string gives "<0 bytes>". The count is the
// full size even when the hex is cut off.
std::string render_bytes(const Bytes& bytes) {
  std::string out = fmt::format("<{} bytes", bytes.size());
  if (!bytes.empty()) out += ':';
  for (std::size_t i = 0; i < std::min(bytes.size(), render_limit); ++i) out += fmt::format(" {:02x}", bytes[i]);
  if (bytes.size() > render_limit) out += " ...";
  return out + '>';
}

}  // namespace

std::string opcode_name(std::uint64_t operation) {
  // Also guards the index below: operation 0 would wrap around when 1 is subtracted.
  if (!is_known_opcode(operation)) return fmt::format("Unknown({})", operation);
  return std::string(opcode_names[operation - 1]);
}

std::array<std::uint8_t, header_size> AfcPacketHeader::encode() const {
  Bytes out;
  out.reserve(header_size);
  // This is the order on the wire and must agree with decode. Five fields of 8 bytes fill the
  // 40-byte array exactly.
  for (auto field : {magic, entire_len, header_payload_len, packet_num, operation}) platform::append_le<std::uint64_t>(out, field);
  std::array<std::uint8_t, header_size> bytes{};
  std::copy(out.begin(), out.end(), bytes.begin());
  return bytes;
}

AfcPacketHeader AfcPacketHeader::decode(std::span<const std::uint8_t, header_size> bytes) {
  auto field = [&](std::size_t i) { return platform::load_le<std::uint64_t>(bytes, i * 8); };
  // The values are assigned in the order the struct declares its members, so reordering those
  // would mix up the fields. Field 4, the operation, starts at byte 32.
  return {field(0), field(1), field(2), field(3), field(4)};
}

std::string AfcPacketHeader::render() const {
  // Encoding puts the magic back into wire order, so a valid one reads as "CFA6LPAA".
  auto m = encode();
  std::string magic_text;
  for (std::size_t i = 0; i < 8; ++i) {
    auto c = static_cast<char>(m[i]);
    // Bytes from 0x80 up become dots whether char is signed (negative, below 0x20) or unsigned
    // (above 0x7f).
    magic_text += (c >= 0x20 && c < 0x7f) ? c : '.';
  }
  return fmt::format(
      "AfcPacketHeader {{ magic: \"{}\", entire_len: {}, header_payload_len: {}, packet_num: {}, operation: {} }}",
      magic_text, entire_len, header_payload_len, packet_num, opcode_name(operation));
}

AfcPacketHeader request_header(std::uint64_t packet_num, AfcOpcode operation, std::size_t header_payload_size,
                               std::size_t payload_size) {
  AfcPacketHeader h;
  // Both lengths include the header: an 8-byte header payload with 100 bytes of payload gives 48
  // and 148.
  h.header_payload_len = header_size + header_payload_size;
  h.entire_len = h.header_payload_len + payload_size;
  h.packet_num = packet_num;
  h.operation = static_cast<std::uint64_t>(operation);
  return h;
}

Bytes serialize_packet(const AfcPacketHeader& header, std::span<const std::uint8_t> header_payload,
                       std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(header_size + header_payload.size() + payload.size());
  auto h = header.encode();
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), header_payload.begin(), header_payload.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string AfcPacket::render() const {
  return fmt::format("AfcPacket {{ header: {}, header_payload: {}, payload: {} }}", header.render(),
                     render_bytes(header_payload), render_bytes(payload));
}

std::vector<std::string> parse_dir_listing(std::span<const std::uint8_t> payload) {
  std::vector<std::string> names;
  const std::string_view text = platform::as_text(payload);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    // A last name without its NUL runs to the end of the text. start then becomes size + 1, which
    // ends the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    // The payload "a", NUL, "..", NUL, "b" yields "a" and "b".
    if (!name.empty() && name != "." && name != "..") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

void check_reply_identity(const AfcPacketHeader& header) {
  // When both fields are wrong, UnknownOpcode is the error reported.
  if (!is_known_opcode(header.operation)) throw CorrickError::afc(AfcError::UnknownOpcode);
  if (header.magic != afc_magic) throw CorrickError::afc(AfcError::InvalidMagic);
}

void check_reply_lengths(const AfcPacketHeader& h) {
  // The order of these tests matters: the first two establish 40 <= header_payload_len <=
  // entire_len, so the unsigned differences taken below cannot wrap. Without them a length of 39
  // would turn into a huge number instead of -1.
  if (h.header_payload_len < header_size) {
    throw CorrickError::unexpected_response(
        fmt::format("AFC header_payload_len {} is below the header size of 40", h.header_payload_len));
  }
  if (h.entire_len < h.header_payload_len) {
    throw CorrickError::unexpected_response(fmt::format("AFC entire_len {} is below header_payload_len {}",
                                                        h.entire_len, h.header_payload_len));
  }
  // The limit itself is allowed: a header_payload_len of 65576, which is 40 + 65536, still passes.
  if (h.header_payload_len - header_size > max_reply_header_payload) {
    throw CorrickError::unexpected_response(fmt::format("AFC header payload of {} bytes exceeds the limit of {}",
                                                        h.header_payload_len - header_size,
                                                        max_reply_header_payload));
  }
  if (h.entire_len - h.header_payload_len > max_reply_payload) {
    throw CorrickError::unexpected_response(fmt::format("AFC payload of {} bytes exceeds the limit of {}",
                                                        h.entire_len - h.header_payload_len, max_reply_payload));
  }
}

}  // namespace corrick::services::afc
