#pragma once
// Bytes that hold a secret (a password key, a private value, a session key): wiped with
// OPENSSL_cleanse when destroyed or assigned over, never copied by accident (copying is
// explicit), and never resized, so no stale copy is left behind in freed memory.
#include <cstdint>
#include <span>
#include <vector>

namespace platform::crypto {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled in place.
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(view()); }
  // Overwrites the bytes with zeros and empties the container.
  void wipe() noexcept;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> view() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Wipes any contiguous buffer (a std::string holding a password, a digest on the stack).
void cleanse(void* data, std::size_t size) noexcept;
template <class Container>
void cleanse(Container& c) noexcept {
  cleanse(c.data(), c.size() * sizeof(*c.data()));
}

}  // namespace platform::crypto
