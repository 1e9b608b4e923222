#include "corvane/gui/fonts.hpp"

// The TrueType files cut at build time, pulled into read-only data as they are.
#define CORVANE_EMBED_FONT(symbol, file)                                  \
  asm(".section .rodata\n"                                                \
      ".balign 16\n"                                                      \
      ".global " #symbol "\n" #symbol ":\n"                               \
      ".incbin \"" CORVANE_FONT_DIR "/" file "\"\n"                       \
      ".global " #symbol "_end\n" #symbol "_end:\n"                       \
      ".previous\n");                                                     \
  extern "C" const std::uint8_t symbol[];                                 \
  extern "C" const std::uint8_t symbol##_end[];

CORVANE_EMBED_FONT(corvane_inter_400, "inter-400.ttf")
CORVANE_EMBED_FONT(corvane_inter_510, "inter-510.ttf")
CORVANE_EMBED_FONT(corvane_inter_590, "inter-590.ttf")
CORVANE_EMBED_FONT(corvane_inter_700, "inter-700.ttf")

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
  return {};
}

}  // namespace corvane::gui
