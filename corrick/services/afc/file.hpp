#pragma once
// One file opened over AFC. The handle borrows the client that opened it: its packets go
// over that client's connection and take their numbers from its counter, so the client
// must outlive the handle and send nothing else while a handle operation runs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "corrick/services/afc/inner_file.hpp"
#include "corrick/services/afc/packet.hpp"
#include "platform/async/task.hpp"

namespace corrick::services::afc {

using platform::async::Task;

class AfcClient;

// Write only; the device creates the file, or empties it when it exists.
inline constexpr std::uint64_t afc_open_mode_write = 3;
// The most data one Write packet carries.
inline constexpr std::size_t write_piece_size = 1024 * 1024;

class AfcFileDescriptor {
 public:
  AfcFileDescriptor(AfcClient& client, std::string path, std::uint64_t fd)
      : client_(&client), inner_(std::move(path), fd) {}
  AfcFileDescriptor(AfcFileDescriptor&& other) noexcept
      : client_(std::exchange(other.client_, nullptr)), inner_(std::move(other.inner_)) {}
  AfcFileDescriptor& operator=(AfcFileDescriptor&& other) noexcept {
    client_ = std::exchange(other.client_, nullptr);
    inner_ = std::move(other.inner_);
    return *this;
  }

  const std::string& path() const { return inner_.path(); }
  std::uint64_t fd() const { return inner_.fd(); }
  bool closed() const { return inner_.closed(); }

  // Sends the bytes in Write packets of at most write_piece_size bytes, each confirmed by
  // the device before the next; a failure stops at that piece. Empty input sends nothing.
  Task<void> write(std::span<const std::uint8_t> bytes);
  // Closes the file on the device and gives the handle up, whether the close succeeded
  // or not: `co_await std::move(file).close();`.
  Task<void> close() &&;

  // One packet naming this handle, then its reply.
  Task<AfcPacket> send_packet(AfcOpcode operation, std::span<const std::uint8_t> header_payload,
                              std::span<const std::uint8_t> payload);

 private:
  AfcClient& client();

  AfcClient* client_;
  InnerFile inner_;
};

}  // namespace corrick::services::afc
