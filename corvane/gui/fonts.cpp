/*
 * Each font is a span from its start symbol to its end symbol in the program's read-only data, so
 * callers own nothing and the bytes stay valid until exit.
 */
#include "corvane/gui/fonts.hpp"

#include "corvane/gui/embed.hpp"

// The TrueType files cut at build time.
CORVANE_EMBED(corvane_inter_400, CORVANE_FONT_DIR "/inter-400.ttf")
CORVANE_EMBED(corvane_inter_510, CORVANE_FONT_DIR "/inter-510.ttf")
CORVANE_EMBED(corvane_inter_590, CORVANE_FONT_DIR "/inter-590.ttf")
CORVANE_EMBED(corvane_inter_700, CORVANE_FONT_DIR "/inter-700.ttf")

namespace corvane::gui {

std::span<const std::uint8_t> embedded_font(app::FontWeight weight) {
  switch (weight) {
    case app::FontWeight::Regular:
      return {corvane_inter_400, corvane_inter_400_end};
    case app::FontWeight::Medium:
      return {corvane_inter_510, corvane_inter_510_end};
    case app::FontWeight::Semibold:
      return {corvane_inter_590, corvane_inter_590_end};
    case app::FontWeight::Bold:
      return {corvane_inter_700, corvane_inter_700_end};
  }
  // Only a value that no case names gets here, and its span is empty.
  return {};
}

}  // namespace corvane::gui
