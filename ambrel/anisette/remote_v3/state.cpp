#include "ambrel/anisette/remote_v3/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "platform/plist/record.hpp"

namespace ambrel::anisette::remote_v3::state {

namespace plist = platform::plist;

namespace {

constexpr const char* kIdentifierKey = "keychain_identifier";
constexpr const char* kBlobKey = "adi_pb";

[[noreturn]] void unreadable(std::string_view why) { throw UnreadableState(fmt::format("Unreadable anisette state: {}", why)); }

// Both keys hold data, so a value that is there can only be of another kind.
void refuse(const plist::KeyFault& fault) {
  if (fault.why == plist::KeyFault::Why::Missing) unreadable(fmt::format("missing '{}'", fault.key));
  unreadable(fmt::format("'{}' is {}, not data", fault.key, fault.found->kind_name()));
}

}  // namespace

AnisetteState AnisetteState::new_() {
  AnisetteState state;
  platform::crypto::random_bytes(state.keychain_identifier);
  return state;
}

Bytes write_state(const AnisetteState& state) {
  if (!state.adi_pb) throw std::logic_error("an anisette state without its provisioning blob is never saved");
  plist::Dictionary record;
  record.set(kIdentifierKey, Bytes(state.keychain_identifier.begin(), state.keychain_identifier.end()));
  record.set(kBlobKey, *state.adi_pb);
  const std::string xml = plist::to_xml(plist::Value(std::move(record)));
  return Bytes(xml.begin(), xml.end());
}

AnisetteState read_state(std::span<const std::uint8_t> bytes) {
  plist::Value value;
  try {
    // The readers refuse repeated keys and anything after the top-level value.
    value = plist::parse(bytes);
  } catch (const std::exception& e) {
    unreadable(e.what());
  }
  const plist::Dictionary* record = value.as_dict();
  if (!record) unreadable(fmt::format("the top level is {}, not a dictionary", value.kind_name()));

  const plist::KeyReader read(*record, refuse);
  const Bytes& identifier = read.data(kIdentifierKey);
  const Bytes& blob = read.data(kBlobKey);
  AnisetteState state;
  if (identifier.size() != state.keychain_identifier.size()) {
    unreadable(fmt::format("'{}' holds {} bytes, not 16", kIdentifierKey, identifier.size()));
  }
  std::copy(identifier.begin(), identifier.end(), state.keychain_identifier.begin());
  state.adi_pb = blob;
  return state;
}

}  // namespace ambrel::anisette::remote_v3::state
