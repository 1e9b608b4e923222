/*
 * Orders dotted version texts by number. parts_of splits a text at its dots, part_value turns each
 * piece into a number or 0, and compare_versions walks both lists until two parts differ. No text
 * is refused, so malformed versions still get an order.
 */
#include "corvane/update/version.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/text/trim.hpp"

namespace corvane::update {

namespace {

std::uint64_t part_value(std::string_view part) {
  part = platform::text::trim_unicode_space(part);
  if (part.starts_with('+')) part.remove_prefix(1);
  // from_chars takes no sign of its own, so "+-1" and "++1" stay unread.
  if (part.empty() || part.front() < '0' || part.front() > '9') return 0;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Overflow sets the error, and trailing text leaves end short of the part's end, so "3beta"
  // counts as 0, not 3.
  if (error != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

std::vector<std::uint64_t> parts_of(std::string_view text) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    // Without a dot this takes all the rest, so "" gives one part, 0, and "1." gives 1 and 0.
    parts.push_back(part_value(text.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = parts_of(a), right = parts_of(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace corvane::update
