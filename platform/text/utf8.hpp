#pragma once
// UTF-8 checks for bytes that come from outside (file names, paths, device texts).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::text {

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD
// (the Unicode-recommended practice, as Rust's from_utf8_lossy does).
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace platform::text
