/*
 * Holds the colour tables derived from the two palettes, settles which theme applies and computes
 * the spinner's spokes. theme_preference reads the explicit choice; for FollowDesktop,
 * desktop_scheme_is_dark gives the flag that palette and theme_colors take. Both return references
 * to constants, so callers own nothing. spinner_spokes keeps no state: the time passed in alone
 * decides which spoke leads.
 */
#include "corvane/app/theme_values.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

namespace corvane::app {

// Divides each colour byte by alpha to undo the premultiplication. The light accent_wash (14, 7,
// 21, 26) becomes about 0.54, 0.27, 0.81 with alpha 0.10. Zero alpha returns early to avoid
// dividing by zero, and a byte above its alpha is capped at 1.
std::array<float, 4> Color32::straight() const {
  if (a == 0) return {0, 0, 0, 0};
  const auto one = [this](std::uint8_t v) {
    const float x = static_cast<float>(v) / static_cast<float>(a);
    return x > 1.0f ? 1.0f : x;
  };
  return {one(r), one(g), one(b), static_cast<float>(a) / 255.0f};
}

const Palette& palette(bool dark) { return dark ? kDarkPalette : kLightPalette; }

namespace {

// scaled() shrinks alpha along with the colour bytes, so the result stays premultiplied: the
// accent (142, 68, 214, 255) times 0.3 is (43, 20, 64, 77).
const ThemeColors kLightColors = {
    .hovered_fill = Color32::hex(0xebebefff),
    .text_field_fill = Color32::hex(0xf5f5f7ff),
    .selection_fill = kLightPalette.accent.scaled(0.3f),
    .code_fill = Color32::hex(0xf0f0f3ff),
    .primary_disabled = kLightPalette.accent.scaled(0.35f),
    .secondary_fill = Color32::hex(0xf5f5f7ff),
    .secondary_fill_hovered = Color32::hex(0xe8e8edff),
    .icon_button_hovered = Color32::hex(0xf5f5f7ff),
    .gear_hub = Color32::hex(0xffffffff),
    .segment_track = Color32::hex(0xe8e8edff),
    .segment_selected = kLightPalette.card,
    .progress_track = Color32::hex(0xe8e8edff),
    .window_shadow = {0, 14, 40, 26},
    .popup_shadow = {0, 4, 18, 20},
};

const ThemeColors kDarkColors = {
    .hovered_fill = Color32::hex(0x2c2c2eff),
    .text_field_fill = Color32::hex(0x2c2c2eff),
    .selection_fill = kDarkPalette.accent.scaled(0.3f),
    .code_fill = Color32::hex(0x2c2c2eff),
    .primary_disabled = kDarkPalette.accent.scaled(0.35f),
    .secondary_fill = Color32::hex(0x232325ff),
    .secondary_fill_hovered = Color32::hex(0x2c2c2eff),
    .icon_button_hovered = Color32::hex(0x2c2c2eff),
    .gear_hub = Color32::hex(0x1c1c1eff),
    .segment_track = Color32::hex(0x2c2c2eff),
    .segment_selected = Color32::hex(0x636366ff),
    .progress_track = Color32::hex(0x38383aff),
    .window_shadow = {0, 14, 40, 150},
    .popup_shadow = {0, 4, 18, 120},
};


}  // namespace

const ThemeColors& theme_colors(bool dark) { return dark ? kDarkColors : kLightColors; }

ThemePreference theme_preference(const char* corvane_theme) {
  // Must come first, as a string_view can't be built from a null pointer.
  if (corvane_theme == nullptr) return ThemePreference::FollowDesktop;
  const std::string_view value(corvane_theme);
  if (value == "dark") return ThemePreference::Dark;
  if (value == "light") return ThemePreference::Light;
  return ThemePreference::FollowDesktop;
}

// An empty optional compares unequal to 1, so no answer means light.
bool desktop_scheme_is_dark(std::optional<std::uint32_t> color_scheme) { return color_scheme == 1u; }

std::span<const FontFace> font_faces() { return type::kScale; }

std::array<SpinnerSpoke, kSpinnerSpokes> spinner_spokes(float centre_x, float centre_y, float radius,
                                                        double time_seconds) {
  const float width = std::max(0.2f * radius, 1.4f);
  // The remainder is taken as a double, so a long running time can't overflow the int. A time of
  // 2.5 s is 30 steps, which leaves step 6.
  const double steps = std::floor(time_seconds * kSpinnerSpokes);
  // fmod keeps the sign of a negative time; shift it into 0..11.
  int step = static_cast<int>(std::fmod(steps, static_cast<double>(kSpinnerSpokes)));
  if (step < 0) step += kSpinnerSpokes;
  std::array<SpinnerSpoke, kSpinnerSpokes> spokes{};
  const float inner = 0.48f * radius;
  // The round ends reach half a width further, so the tip lands exactly on the radius.
  const float outer = radius - width / 2;
  for (int i = 0; i < kSpinnerSpokes; ++i) {
    // Spoke 0 points to smaller y, which is up when y grows downwards; the others then follow
    // clockwise.
    const double angle = -std::numbers::pi / 2 + i * 2 * std::numbers::pi / kSpinnerSpokes;
    const auto c = static_cast<float>(std::cos(angle));
    const auto s = static_cast<float>(std::sin(angle));
    // Counts how many steps ago the spoke led. The second remainder is needed because % can be
    // negative: step 1 and spoke 3 give -2, then 10, and a strength of about 0.32. The leader has
    // 1, the weakest about 0.25.
    const int behind = ((step - i) % kSpinnerSpokes + kSpinnerSpokes) % kSpinnerSpokes;
    spokes[i] = {centre_x + c * inner, centre_y + s * inner, centre_x + c * outer, centre_y + s * outer, width,
                 1.0f - 0.82f * static_cast<float>(behind) / kSpinnerSpokes};
  }
  return spokes;
}

}  // namespace corvane::app
