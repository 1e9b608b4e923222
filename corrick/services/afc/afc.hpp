#pragma once
// The AFC file service: folders (made, listed, removed) and write-only files, in AFC's
// own binary packets over the raw send and read of a device connection.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corrick/connection.hpp"
#include "corrick/services/afc/file.hpp"
#include "corrick/services/afc/packet.hpp"

namespace corrick {
class DeviceProvider;
}

namespace corrick::services::afc {

inline constexpr const char* service_name = "com.apple.afc";

class AfcClient {
 public:
  // Takes over a connection that already speaks AFC (as house_arrest leaves it).
  explicit AfcClient(DeviceConnection connection) : connection_(std::move(connection)) {}
  AfcClient(AfcClient&&) noexcept = default;
  AfcClient& operator=(AfcClient&&) noexcept = default;

  // A new connection to "com.apple.afc" through lockdown.
  static Task<AfcClient> connect(const DeviceProvider& provider);

  // Creates a folder; the device creates missing parents.
  Task<void> make_dir(std::string path);
  // The names in a folder, "." and ".." left out, in the device's order. Listing
  // something that is not a folder fails with the device's status.
  Task<std::vector<std::string>> read_dir(std::string path);
  // Removes a file or an empty folder; a folder with entries fails with the device's
  // status (DirNotEmpty on a real device).
  Task<void> remove_path(std::string path);
  // Opens a file (mode afc_open_mode_write for uploads). The handle borrows this client.
  Task<AfcFileDescriptor> open(std::string path, std::uint64_t mode);

  // Sends one packet numbered from the counter; the number is used up even if sending fails.
  Task<void> send_packet(AfcOpcode operation, std::span<const std::uint8_t> header_payload,
                         std::span<const std::uint8_t> payload);
  // Reads one reply packet; a Status reply with a non-zero code fails with its AfcError.
  // A refused header (unknown operation, wrong magic, lengths below 40, inconsistent or
  // beyond max_reply_header_payload / max_reply_payload) leaves the rest unread, so the
  // connection drops its stream and is not used again.
  Task<AfcPacket> read_packet();

  std::uint64_t packet_counter() const { return packet_counter_; }
  DeviceConnection& connection() { return connection_; }

 private:
  DeviceConnection connection_;
  std::uint64_t packet_counter_ = 0;
};

}  // namespace corrick::services::afc
