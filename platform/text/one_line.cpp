#include "platform/text/one_line.hpp"

#include <vector>

#include "platform/text/utf8.hpp"

namespace platform::text {

namespace {

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// Where each code point of well-formed UTF-8 ends.
std::vector<std::size_t> code_point_ends(std::string_view text) {
  std::vector<std::size_t> ends;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ends.push_back(i);
  }
  return ends;
}

// The largest n in 0..count with fits(n), for a `fits` that holds up to some n and not
// beyond it (false for all: 0).
std::size_t most_that_fit(std::size_t count, const std::function<bool(std::size_t)>& fits) {
  std::size_t lo = 0, hi = count;  // 1..lo fit; hi+1.. do not
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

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
  const std::vector<std::size_t> ends = code_point_ends(clean);
  const std::size_t kept = most_that_fit(ends.size(), [&](std::size_t n) {
    std::string candidate = clean.substr(0, ends[n - 1]);
    candidate += kEllipsis;
    return width_of(candidate) <= max_width;
  });
  std::string out = kept == 0 ? std::string() : clean.substr(0, ends[kept - 1]);
  out += kEllipsis;
  return out;
}

std::string one_line_keeping_tail(std::string_view text, std::size_t tail_start, bool middle, float max_width,
                                  const std::function<float(std::string_view)>& width_of) {
  const std::string clean = without_controls(text);
  if (width_of(clean) <= max_width) return clean;
  if (tail_start == 0 || tail_start >= clean.size() || (static_cast<unsigned char>(clean[tail_start]) & 0xc0) == 0x80) {
    return one_line(clean, max_width, width_of);
  }
  const std::string_view head = std::string_view(clean).substr(0, tail_start);
  const std::string_view tail = std::string_view(clean).substr(tail_start);
  const std::vector<std::size_t> ends = code_point_ends(head);
  // n code points of the head kept: its first n, or with `middle` its first ceil(n/2)
  // and last floor(n/2).
  const auto kept = [&](std::size_t n) {
    const std::size_t front = middle ? (n + 1) / 2 : n;
    const std::size_t back = n - front;
    std::string out(head.substr(0, front == 0 ? 0 : ends[front - 1]));
    out += kEllipsis;
    if (back > 0) out += head.substr(ends[ends.size() - 1 - back]);
    out += tail;
    return out;
  };
  if (width_of(kept(0)) > max_width) return one_line(clean, max_width, width_of);
  return kept(most_that_fit(ends.size() - 1, [&](std::size_t n) { return width_of(kept(n)) <= max_width; }));
}

}  // namespace platform::text
