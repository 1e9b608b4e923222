#pragma once
// AFC packets: a 40-byte header of five little-endian 64-bit fields, then the header
// payload, then the payload, with nothing between or after them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/plist/value.hpp"

namespace corrick::services::afc {

using platform::Bytes;

enum class AfcOpcode : std::uint64_t {
  Status = 1,
  Data = 2,
  ReadDir = 3,
  ReadFile = 4,
  WriteFile = 5,
  WritePart = 6,
  Truncate = 7,
  RemovePath = 8,
  MakeDir = 9,
  GetFileInfo = 10,
  GetDevInfo = 11,
  WriteFileAtom = 12,
  FileOpen = 13,
  FileOpenRes = 14,
  Read = 15,
  Write = 16,
  FileSeek = 17,
  FileTell = 18,
  FileTellRes = 19,
  FileClose = 20,
  FileSetSize = 21,
  GetConInfo = 22,
  SetConOptions = 23,
  RenamePath = 24,
  SetFsBs = 25,
  SetSocketBs = 26,
  FileLock = 27,
  MakeLink = 28,
  GetFileHash = 29,
  SetFileTime = 30,
};

// "Status", "MakeDir", ...; "Unknown(n)" for a value outside 1..30.
std::string opcode_name(std::uint64_t operation);
inline bool is_known_opcode(std::uint64_t operation) { return operation >= 1 && operation <= 30; }

inline constexpr std::size_t header_size = 40;
// "CFA6LPAA" read as a little-endian number.
inline constexpr std::uint64_t afc_magic = 0x4141504c36414643ull;

// What a reply may announce. A reply to MakeDir, RemovePath, FileOpen, Write or FileClose
// carries at most an 8-byte status code or file handle and no payload, and a ReadDir
// reply the names of one folder (a bundle's folders list in far less than 1 MiB), so
// these bounds leave room for any reply a device sends while keeping a corrupt or hostile header from making us
// allocate gigabytes: a larger announced length fails with UnexpectedResponse before
// anything is allocated.
inline constexpr std::uint64_t max_reply_header_payload = 64 * 1024;  // bytes after the header
inline constexpr std::uint64_t max_reply_payload = 1024 * 1024;       // bytes after the header payload

struct AfcPacketHeader {
  std::uint64_t magic = afc_magic;
  std::uint64_t entire_len = 0;
  std::uint64_t header_payload_len = 0;
  std::uint64_t packet_num = 0;
  std::uint64_t operation = 0;

  std::array<std::uint8_t, header_size> encode() const;
  static AfcPacketHeader decode(std::span<const std::uint8_t, header_size> bytes);
  // The five fields by name, the operation by its name.
  std::string render() const;
};

struct AfcPacket {
  AfcPacketHeader header;
  Bytes header_payload;
  Bytes payload;

  std::string render() const;
};

// The header of a packet we send: header_payload_len = 40 + header payload size,
// entire_len = header_payload_len + payload size.
AfcPacketHeader request_header(std::uint64_t packet_num, AfcOpcode operation, std::size_t header_payload_size,
                               std::size_t payload_size);
// Header, header payload and payload in one buffer, as a packet goes out.
Bytes serialize_packet(const AfcPacketHeader& header, std::span<const std::uint8_t> header_payload,
                       std::span<const std::uint8_t> payload);

// The names of a ReadDir reply's payload: each ends in a NUL byte (a last one without it
// is taken as well); empty names, "." and ".." are left out. Names are kept as bytes,
// whatever their encoding.
std::vector<std::string> parse_dir_listing(std::span<const std::uint8_t> payload);

// Checks a reply header in the order replies are judged: the operation (UnknownOpcode),
// then the magic (InvalidMagic), both as CorrickError::Afc.
void check_reply_identity(const AfcPacketHeader& header);
// Checks the announced lengths before anything is allocated for them: below 40, an
// entire_len below header_payload_len, or beyond the caps above fail with
// CorrickError::UnexpectedResponse.
void check_reply_lengths(const AfcPacketHeader& header);

}  // namespace corrick::services::afc
