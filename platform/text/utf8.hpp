#pragma once
// UTF-8 checks for bytes that come from outside (file names, paths, device texts), and
// paths shown as text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::text {

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD
// (the Unicode-recommended practice, as Rust's from_utf8_lossy does).
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Well-formed UTF-8 only: overlong forms, surrogates and values above U+10FFFF are not.
bool is_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
// The offset of the first byte that starts no well-formed sequence, or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
std::optional<std::size_t> first_invalid_utf8(std::span<const std::uint8_t> bytes);

// Text of a path for messages: its bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The code points of the text, each maximal ill-formed subsequence read as one U+FFFD.
std::u32string utf8_code_points(std::string_view bytes);
// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF, no surrogate: the
// caller's decoder has already checked or replaced those).
void append_utf8(std::string& out, char32_t cp);

}  // namespace platform::text
