/*
 * Carries property-list messages and raw bytes over one device socket. Sending serializes and
 * checks a message in full before its first byte goes out; reading takes a whole frame off the
 * stream before parsing it. The stream exchanges run inside drop_socket_on_failure, so a failure
 * midway resets socket_ and later calls stop in require_socket, while a failure to serialize or
 * parse, or an error the reply itself reports, leaves the socket in place.
 */
#include "corrick/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/bytes.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace corrick {
namespace plist = platform::plist;
using Kind = CorrickError::Kind;

namespace {

std::string render_error_value(const plist::Value& v) {
  return fmt::format("{}({})", v.kind_name(), plist::render(v));
}

// The text of a reply's "Error" entry: a string as it is; an integer replaced by the
// "ErrorString" string when there is one, else written in decimal.
std::optional<std::string> error_text(const plist::Value& error, const plist::Dictionary& reply) {
  if (const auto* s = error.as_string()) return *s;
  if (const auto* i = error.as_integer()) {
    if (const auto* s = reply.get_string("ErrorString")) return *s;
    // An integer for which as_signed has no value is read as unsigned instead; the dereference
    // relies on one of the two forms holding.
    if (auto v = i->as_signed()) return std::to_string(*v);
    return std::to_string(*i->as_unsigned());
  }
  return std::nullopt;
}

// The length prefix and the body of one message, then a flush.
Task<void> write_frame(DeviceSocket& s, std::span<const std::uint8_t, 4> header, std::span<const std::uint8_t> body) {
  co_await write_all(s, header);
  co_await write_all(s, body);
  co_await s.flush();
}

// One framed body; a declared length above the limit is refused before anything is allocated.
Task<Bytes> read_frame(DeviceSocket& s) {
  std::array<std::uint8_t, 4> header{};
  co_await read_exact(s, header);
  const auto len = platform::load_be<std::uint32_t>(header);
  // A length equal to the limit passes. A refusal leaves the announced body unread in the stream,
  // so it must be thrown inside the exchange that drops the socket.
  if (len > max_plist_length) {
    throw CorrickError::unexpected_response(
        fmt::format("reply length {} exceeds the limit of {} bytes", len, max_plist_length));
  }
  Bytes body(len);
  co_await read_exact(s, body);
  co_return body;
}

// Raw bytes in pieces of raw_piece_size, then a flush.
Task<void> write_pieces(DeviceSocket& s, std::span<const std::uint8_t> bytes) {
  // Rounds up: 65537 bytes give (65537 + 65535) / 65536 = 2 pieces, the second of 1 byte. Empty
  // input gives 0, so the loop is skipped and only the flush runs.
  const std::size_t pieces = (bytes.size() + raw_piece_size - 1) / raw_piece_size;
  for (std::size_t i = 0; i < pieces; ++i) {
    LOG_TRACE(kConnectionLogTarget, "Writing {}/{}", i, pieces - 1);
    co_await write_all(s, bytes.subspan(i * raw_piece_size, std::min(raw_piece_size, bytes.size() - i * raw_piece_size)));
  }
  co_await s.flush();
}

Task<Bytes> read_count(DeviceSocket& s, std::size_t count) {
  Bytes buffer(count);
  co_await read_exact(s, buffer);
  co_return buffer;
}

}  // namespace

DeviceConnection::DeviceConnection(std::unique_ptr<DeviceSocket> socket, std::string label)
    : label(std::move(label)), socket_(std::move(socket)) {}

DeviceSocket& DeviceConnection::require_socket() {
  if (!socket_) throw CorrickError(Kind::NoEstablishedConnection);
  return *socket_;
}

Task<void> DeviceConnection::send_plist(const plist::Value& message) {
  auto& s = require_socket();
  // Data values are rendered as their length: a pairing record carries private keys.
  LOG_DEBUG(kConnectionLogTarget, "Sending plist: {}", plist::render(message));
  std::string body;
  try {
    body = plist::to_xml(message);
  } catch (const std::exception& e) {
    throw CorrickError::plist(e.what());
  }
  if (auto bad = platform::text::first_invalid_utf8(platform::as_bytes(body))) {
    throw CorrickError::with_text(Kind::Utf8, fmt::format("invalid utf-8 sequence at byte {}", *bad));
  }
  // The header holds 32 bits; without this check the cast below would cut the length short and the
  // frame boundary would be wrong.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw CorrickError::plist(fmt::format("a message of {} bytes does not fit in one frame", body.size()));
  }
  auto len = static_cast<std::uint32_t>(body.size());
  std::array<std::uint8_t, 4> header{};
  platform::store_be(header, 0, len);
  co_await drop_socket_on_failure(socket_, write_frame(s, header, platform::as_bytes(body)));
}

Task<plist::Dictionary> DeviceConnection::read_plist() {
  auto& s = require_socket();
  LOG_DEBUG(kConnectionLogTarget, "Reading response size");
  Bytes body = co_await drop_socket_on_failure(socket_, read_frame(s));
  // A zero length is still a complete frame, so the stream stays in step and the socket is kept.
  if (body.empty()) throw CorrickError::plist("empty message body");
  plist::Value value;
  try {
    value = plist::parse(body);
  } catch (const std::exception& e) {
    throw CorrickError::plist(e.what());
  }
  // dict points into value, so value must outlive it; the success path moves the dictionary out.
  auto* dict = value.as_dict();
  if (!dict) throw CorrickError::plist(fmt::format("reply is {}, not a dictionary", value.kind_name()));
  LOG_DEBUG(kConnectionLogTarget, "Received plist: {}", plist::render(value));

  const plist::Value* error = dict->find("Error");
  if (!error) co_return std::move(*dict);
  auto text = error_text(*error, *dict);
  if (!text) {
    LOG_ERROR(kConnectionLogTarget, "Error is not a string or integer from read_plist: {}", render_error_value(*error));
    throw CorrickError::unexpected_response("error value is not a string or integer");
  }
  throw device_error_from_reply(*text, *dict);
}

Task<void> DeviceConnection::send_raw(std::span<const std::uint8_t> bytes) {
  // require_socket runs before the exchange is made, so a missing socket throws
  // NoEstablishedConnection outside the drop handling. The bytes are only viewed and must stay
  // alive until the send completes.
  co_await drop_socket_on_failure(socket_, write_pieces(require_socket(), bytes));
}

// A count of 0 returns an empty buffer without reading from the stream.
Task<Bytes> DeviceConnection::read_raw(std::size_t count) {
  co_return co_await drop_socket_on_failure(socket_, read_count(require_socket(), count));
}

}  // namespace corrick
