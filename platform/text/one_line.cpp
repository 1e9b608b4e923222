#include "platform/text/one_line.hpp"

#include <vector>

#include "platform/text/utf8.hpp"

namespace platform::text {

namespace {

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : utf8_code_points(text)) append_utf8(out, is_control(cp) ? U'\uFFFD' : cp);
  return out;
}

std::string one_line(std::string_view text, float max_width, const std::function<float(std::string_view)>& width_of) {
  std::string clean = without_controls(text);
  if (width_of(clean) <= max_width) return clean;
  // Code-point boundaries of the clean text (it is well-formed now), then the longest
  // prefix that fits with the ellipsis, by bisection.
  std::vector<std::size_t> ends;
  for (std::size_t i = 1; i <= clean.size(); ++i) {
    if (i == clean.size() || (static_cast<unsigned char>(clean[i]) & 0xc0) != 0x80) ends.push_back(i);
  }
  const auto fits = [&](std::size_t n) {
    std::string candidate = clean.substr(0, n);
    candidate += kEllipsis;
    return width_of(candidate) <= max_width;
  };
  std::size_t lo = 0, hi = ends.size();  // ends[0..lo) fit; ends[hi..) do not
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits(ends[mid])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::string out = lo == 0 ? std::string() : clean.substr(0, ends[lo - 1]);
  out += kEllipsis;
  return out;
}

}  // namespace platform::text
