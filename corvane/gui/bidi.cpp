#include "corvane/gui/bidi.hpp"

#include <fribidi.h>

#include <vector>

#include "platform/text/utf8.hpp"

namespace corvane::gui {

namespace {

// Lead bytes below this start code points under U+0590, where no right-to-left script
// or mark lies.
constexpr unsigned char kFirstRightToLeftLead = 0xD6;

bool moves(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFE) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF) || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Invisible once the line is in visual order and shaped.
bool dropped_after_shaping(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == FRIBIDI_CHAR_FILL;
}

std::vector<FriBidiChar> code_points(std::string_view utf8) {
  const std::u32string decoded = platform::text::utf8_code_points(utf8);
  return std::vector<FriBidiChar>(decoded.begin(), decoded.end());
}

}  // namespace

bool has_right_to_left(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (static_cast<unsigned char>(utf8[i]) < kFirstRightToLeftLead) continue;
    // From a lead byte on, at most four bytes make the code point (or its ill-formed start).
    const std::u32string first = platform::text::utf8_code_points(utf8.substr(i, 4));
    if (!first.empty() && moves(first.front())) return true;
  }
  return false;
}

TextDirection paragraph_direction(std::string_view utf8) {
  if (!has_right_to_left(utf8)) return TextDirection::LeftToRight;
  const std::vector<FriBidiChar> text = code_points(utf8);
  std::vector<FriBidiCharType> types(text.size());
  fribidi_get_bidi_types(text.data(), static_cast<FriBidiStrIndex>(text.size()), types.data());
  const FriBidiParType base = fribidi_get_par_direction(types.data(), static_cast<FriBidiStrIndex>(types.size()));
  return base == FRIBIDI_PAR_RTL ? TextDirection::RightToLeft : TextDirection::LeftToRight;
}

std::string_view visual_order(std::string_view line, std::string& storage, std::optional<TextDirection> paragraph) {
  if (!has_right_to_left(line)) return line;
  std::vector<FriBidiChar> text = code_points(line);
  const auto length = static_cast<FriBidiStrIndex>(text.size());
  std::vector<FriBidiCharType> types(text.size());
  std::vector<FriBidiBracketType> brackets(text.size());
  std::vector<FriBidiLevel> levels(text.size());
  std::vector<FriBidiArabicProp> joining(text.size());
  fribidi_get_bidi_types(text.data(), length, types.data());
  fribidi_get_bracket_types(text.data(), length, types.data(), brackets.data());
  FriBidiParType base = FRIBIDI_PAR_ON;
  if (paragraph) base = *paragraph == TextDirection::RightToLeft ? FRIBIDI_PAR_RTL : FRIBIDI_PAR_LTR;
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), length, &base, levels.data()) == 0) {
    return line;  // out of memory in the library: drawn as it is
  }
  // Joining and shaping work on the logical order; then the line is reordered.
  const FriBidiFlags flags = FRIBIDI_FLAGS_DEFAULT | FRIBIDI_FLAGS_ARABIC;
  fribidi_get_joining_types(text.data(), length, joining.data());
  fribidi_join_arabic(types.data(), length, levels.data(), joining.data());
  fribidi_shape(flags, levels.data(), length, joining.data(), text.data());
  if (fribidi_reorder_line(flags, types.data(), length, 0, base, levels.data(), text.data(), nullptr) == 0) {
    return line;
  }
  storage.clear();
  for (FriBidiChar c : text) {
    if (!dropped_after_shaping(c)) platform::text::append_utf8(storage, c);
  }
  return storage;
}

}  // namespace corvane::gui
