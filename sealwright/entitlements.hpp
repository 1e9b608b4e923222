#pragma once
// The entitlements of signed code: the XML form (every signature), Apple's DER form (main
// executables) and the exec-segment flags derived from a few boolean entitlements.
#include <cstdint>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/plist/value.hpp"

namespace sealwright {

using platform::Bytes;

namespace exec_seg {
inline constexpr std::uint64_t main_binary = 0x1;
inline constexpr std::uint64_t allow_unsigned = 0x10;
inline constexpr std::uint64_t debugger = 0x20;
inline constexpr std::uint64_t jit = 0x40;
inline constexpr std::uint64_t skip_library_validation = 0x80;
inline constexpr std::uint64_t can_load_cdhash = 0x100;
inline constexpr std::uint64_t can_exec_cdhash = 0x200;
}  // namespace exec_seg

// The dictionary as an XML property list; throws CodeSignError (Plist) when the writer fails.
Bytes entitlements_xml(const platform::plist::Dictionary& entitlements);
// Magic 0xfade7171, length, the XML bytes unchanged.
Bytes xml_entitlements_blob(const platform::plist::Dictionary& entitlements);
// The complete DER entitlements blob (magic 0xfade7172); throws CodeSignError
// (UnsupportedEntitlement with the path of the first value DER cannot express, e.g. "$.level").
Bytes der_entitlements_blob(const platform::plist::Dictionary& entitlements);
// 0x1 for a main executable, plus the bits of the boolean entitlements that are true.
std::uint64_t exec_segment_flags(const platform::plist::Dictionary& entitlements, bool is_main_executable);

}  // namespace sealwright
