#pragma once
// Files pulled into the program's read-only data at build time, as they are:
//
//   CORVANE_EMBED(corvane_icon_png, "/abs/path/icon.png")
//   std::span<const std::uint8_t> icon{corvane_icon_png, corvane_icon_png_end};
#include <cstdint>

#define CORVANE_EMBED(symbol, path)                 \
  asm(".section .rodata\n"                          \
      ".balign 16\n"                                \
      ".global " #symbol "\n" #symbol ":\n"         \
      ".incbin \"" path "\"\n"                      \
      ".global " #symbol "_end\n" #symbol "_end:\n" \
      ".previous\n");                               \
  extern "C" const std::uint8_t symbol[];           \
  extern "C" const std::uint8_t symbol##_end[];
