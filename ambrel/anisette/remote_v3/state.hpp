#pragma once
// The anisette state of this machine: the identifier the client chose once and the
// provisioning blob the anisette server handed over, with the strict reader and the
// writer of its stored record (an XML property list under the key "anisette_state").
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace ambrel::anisette::remote_v3::state {

using Bytes = std::vector<std::uint8_t>;

struct AnisetteState {
  std::array<std::uint8_t, 16> keychain_identifier{};
  // Absent until a provisioning session succeeds.
  std::optional<Bytes> adi_pb;

  // 16 bytes from the secure random source and no blob. (`new` is a C++ keyword.)
  static AnisetteState new_();

  bool operator==(const AnisetteState&) const = default;
};

// The record's XML bytes: a dictionary with "keychain_identifier" then "adi_pb", both data.
// Throws std::logic_error for a state without its blob: only provisioned states are saved.
Bytes write_state(const AnisetteState& state);

// "Unreadable anisette state: " and what is wrong.
class UnreadableState : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a record in XML or binary form. Whatever the bytes hold, the only failure is
// UnreadableState: not a property list, not a dictionary, a key missing or repeated, a
// value that is not data, an identifier that is not 16 bytes, trailing content. Other
// keys are ignored.
AnisetteState read_state(std::span<const std::uint8_t> bytes);

}  // namespace ambrel::anisette::remote_v3::state
