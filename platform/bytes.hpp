#pragma once
// Bytes and the small things done with them everywhere: views between bytes and text,
// unsigned integers loaded and stored in a fixed byte order, and hex text. Loads and
// stores take a span and an offset and throw std::out_of_range past its end, so a reader
// that miscounts fails instead of reading beyond its input.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace detail {
inline void check_room(std::size_t size, std::size_t at, std::size_t width) {
  if (at > size || size - at < width) throw std::out_of_range("byte offset past the end");
}
}  // namespace detail

template <std::unsigned_integral T>
T load_le(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  detail::check_room(bytes.size(), at, sizeof(T));
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | bytes[at + i]);
  return v;
}

template <std::unsigned_integral T>
T load_be(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  detail::check_room(bytes.size(), at, sizeof(T));
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | bytes[at + i]);
  return v;
}

template <std::unsigned_integral T>
void store_le(std::span<std::uint8_t> bytes, std::size_t at, T value) {
  detail::check_room(bytes.size(), at, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <std::unsigned_integral T>
void store_be(std::span<std::uint8_t> bytes, std::size_t at, T value) {
  detail::check_room(bytes.size(), at, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <std::unsigned_integral T>
void append_le(Bytes& out, T value) {
  out.resize(out.size() + sizeof(T));
  store_le<T>(out, out.size() - sizeof(T), value);
}

template <std::unsigned_integral T>
void append_be(Bytes& out, T value) {
  out.resize(out.size() + sizeof(T));
  store_be<T>(out, out.size() - sizeof(T), value);
}

// The same for formats that choose the width at run time: `width` is 1 to 8 bytes.
std::uint64_t load_be_n(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width);
void append_be_n(Bytes& out, std::uint64_t value, std::size_t width);

enum class HexCase { Lower, Upper };
// Two hex digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes, HexCase hex_case = HexCase::Lower);

// The value of one hex digit in either case; none for any other character.
constexpr std::optional<std::uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace platform
