/*
 * Parses settings text handed in by the caller and reads neither the environment nor the X server
 * itself; unusable text is no error but passes the choice to the next source.
 */
#include "corvane/gui/display_scale.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/text/trim.hpp"

namespace corvane::gui {

namespace {

constexpr float kBaseDpi = 96;
constexpr int kLargestWholeScale = 8;

// Blanks around the parts of a resource line, and the CR of a CRLF line ending.
std::string_view trim_blanks(std::string_view s) { return platform::text::trim_ascii(s, " \t", " \t\r"); }

}  // namespace

std::optional<float> xft_dpi(std::string_view resources) {
  constexpr std::string_view kName = "Xft.dpi";
  while (!resources.empty()) {
    const auto end = resources.find('\n');
    std::string_view line = trim_blanks(resources.substr(0, end));
    // Advanced before the checks, so a skipped line is not read again.
    resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
    if (line.substr(0, kName.size()) != kName) continue;
    line = trim_blanks(line.substr(kName.size()));
    // Turns away longer names that share the prefix, such as "Xft.dpiX: 120".
    if (line.empty() || line.front() != ':') continue;
    line = trim_blanks(line.substr(1));
    float dpi = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), dpi);
    // The number must fill the line: "96dpi" is skipped and later lines are still tried.
    if (ec == std::errc() && ptr == line.data() + line.size() && dpi > 0 && dpi < 10000) return dpi;
  }
  return std::nullopt;
}

float desktop_scale(const char* gdk_scale, std::optional<std::string_view> x_resources) {
  if (gdk_scale != nullptr) {
    const std::string_view text(gdk_scale);
    int whole = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    // "1.5" stops at the dot, so it falls through to Xft.dpi.
    if (ec == std::errc() && ptr == text.data() + text.size() && whole >= 1 && whole <= kLargestWholeScale) {
      return static_cast<float>(whole);
    }
  }
  if (x_resources) {
    // 144 gives 1.5; 72 would give 0.75 and is raised to 1.
    if (auto dpi = xft_dpi(*x_resources)) return std::max(*dpi / kBaseDpi, 1.0f);
  }
  return 1;
}

}  // namespace corvane::gui
