#pragma once
// The window's look without the toolkit: the two fifteen-colour palettes, the colours
// derived from them, the font faces the screens draw with, the theme preference and the
// spinner's geometry. corvane/gui turns these into the toolkit's style and draw calls;
// keeping them here lets the numbers be checked without a window.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace corvane::app {

// An RGBA colour whose colour bytes are premultiplied by its alpha, as the palettes are
// written down.
struct Color32 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;

  // From 0xRRGGBBAA.
  static constexpr Color32 hex(std::uint32_t rgba) {
    return {static_cast<std::uint8_t>(rgba >> 24), static_cast<std::uint8_t>(rgba >> 16),
            static_cast<std::uint8_t>(rgba >> 8), static_cast<std::uint8_t>(rgba)};
  }
  // Every byte times f, plus 0.5, truncated and capped at 255.
  constexpr Color32 scaled(float f) const {
    const auto one = [f](std::uint8_t v) {
      const float x = static_cast<float>(v) * f + 0.5f;
      if (!(x > 0.0f)) return std::uint8_t{0};
      return x >= 255.0f ? std::uint8_t{255} : static_cast<std::uint8_t>(x);
    };
    return {one(r), one(g), one(b), one(a)};
  }
  // Straight (not premultiplied) components in 0..1: the toolkit's renderer blends
  // straight alpha, so this is what it must be handed.
  std::array<float, 4> straight() const;

  constexpr bool operator==(const Color32&) const = default;
};

struct Palette {
  Color32 background;
  Color32 surface;
  Color32 card;
  Color32 text;
  Color32 text_secondary;
  Color32 text_tertiary;
  Color32 border;
  Color32 hairline;
  Color32 accent;
  Color32 accent_hover;
  Color32 accent_wash;
  Color32 on_accent;
  Color32 success;
  Color32 warning;
  Color32 danger;
};

inline constexpr Palette kLightPalette = {
    Color32::hex(0xffffffff), Color32::hex(0xf5f5f7ff), Color32::hex(0xffffffff), Color32::hex(0x1d1d1fff),
    Color32::hex(0x6e6e73ff), Color32::hex(0x86868bff), Color32::hex(0xd2d2d7ff), Color32::hex(0x00000014),
    Color32::hex(0x8e44d6ff), Color32::hex(0x7a2fc4ff), Color32::hex(0x0e07151a), Color32::hex(0xffffffff),
    Color32::hex(0x248a3dff), Color32::hex(0xb25000ff), Color32::hex(0xd70015ff),
};

inline constexpr Palette kDarkPalette = {
    Color32::hex(0x000000ff), Color32::hex(0x161617ff), Color32::hex(0x1c1c1eff), Color32::hex(0xf5f5f7ff),
    Color32::hex(0xa1a1a6ff), Color32::hex(0x6e6e73ff), Color32::hex(0x38383aff), Color32::hex(0x1a1a1a1a),
    Color32::hex(0xbf5af2ff), Color32::hex(0xd07cf6ff), Color32::hex(0x1f0e2729), Color32::hex(0xffffffff),
    Color32::hex(0x30d158ff), Color32::hex(0xff9f0aff), Color32::hex(0xff453aff),
};

const Palette& palette(bool dark);

// A soft drop shadow under a window or pop-up.
struct Shadow {
  float offset_x = 0;
  float offset_y = 0;
  float blur = 0;
  std::uint8_t alpha = 0;  // of black
};

// The colours and shapes of one theme that are not palette roles.
struct ThemeColors {
  Color32 hovered_fill;              // a hovered widget
  Color32 text_field_fill;           // text fields
  Color32 selection_fill;            // accent scaled by 0.3
  Color32 code_fill;                 // code background
  Color32 primary_disabled;          // accent scaled by 0.35
  Color32 secondary_fill;            // a secondary button at rest
  Color32 secondary_fill_hovered;    // ... hovered or pressed
  Color32 icon_button_hovered;       // the 30-point icon button under the pointer
  Color32 gear_hub;                  // the settings gear's hub at rest
  Color32 segment_track;             // a segmented control's pill
  Color32 segment_selected;          // ... its chosen segment
  Color32 progress_track;            // the progress bar's empty track
  Shadow window_shadow;
  Shadow popup_shadow;
};

const ThemeColors& theme_colors(bool dark);

// Window rounding and spacing shared by the style and the screens.
inline constexpr float kFrameRounding = 10;
inline constexpr float kWindowRounding = 18;
inline constexpr float kPopupRounding = 12;

// Which theme to show: CORVANE_THEME "dark" or "light" exactly; anything else (another
// word, another case, empty, not UTF-8, unset) follows the desktop.
enum class ThemePreference { Light, Dark, FollowDesktop };
ThemePreference theme_preference(const char* corvane_theme);

// The desktop's colour-scheme setting (0 no preference, 1 dark, 2 light) as a choice:
// only 1 is dark; light when the desktop prefers light, has no preference or did not answer.
bool desktop_scheme_is_dark(std::optional<std::uint32_t> color_scheme);

// The interface font at the weights the theme registers.
enum class FontWeight { Regular, Medium, Semibold, Bold };

// The OpenType weight (the `wght` axis) each one is cut at.
constexpr int opentype_weight(FontWeight weight) {
  switch (weight) {
    case FontWeight::Regular:
      return 400;
    case FontWeight::Medium:
      return 510;
    case FontWeight::Semibold:
      return 590;
    case FontWeight::Bold:
      return 700;
  }
  return 400;
}

struct FontFace {
  FontWeight weight;
  float size;  // points

  constexpr bool operator==(const FontFace&) const = default;
};

// The type scale: each kind of text the screens draw and its face, the layout's big sizes
// included. The atlas rasterises every face of it at its own size (font_faces()), so a
// screen that draws from it never shows a face scaled from another size.
namespace type {
inline constexpr FontFace kSmall{FontWeight::Regular, 11.5f};        // the card's second line, log lines
inline constexpr FontFace kNote{FontWeight::Regular, 12};            // notes, hints, figures beside a row
inline constexpr FontFace kCardLetter{FontWeight::Regular, 13};      // the account card's letter avatar
inline constexpr FontFace kBody{FontWeight::Regular, 14};            // body text, fields, choices
inline constexpr FontFace kLink{FontWeight::Regular, 14.5f};         // link buttons
inline constexpr FontFace kLead{FontWeight::Regular, 15};            // weak text under a heading
inline constexpr FontFace kControl{FontWeight::Medium, 13};          // segments, the job's step, failures
inline constexpr FontFace kButton{FontWeight::Medium, 14};           // secondary buttons
inline constexpr FontFace kOverline{FontWeight::Semibold, 11};       // a list's heading in capitals
inline constexpr FontFace kCaption{FontWeight::Semibold, 13};        // captions over a value or a title
inline constexpr FontFace kRowTitle{FontWeight::Semibold, 14};       // a device row's name
inline constexpr FontFace kPrimaryButton{FontWeight::Semibold, 14.5f};
inline constexpr FontFace kAccountName{FontWeight::Semibold, 15};    // the settings' signed-in Apple ID
inline constexpr FontFace kTitle{FontWeight::Semibold, 17};          // section headings, the program's name
inline constexpr FontFace kCodeEntry{FontWeight::Semibold, 22};      // the two-factor code field
inline constexpr FontFace kReleaseTitle{FontWeight::Bold, 19};
inline constexpr FontFace kDialogTitle{FontWeight::Bold, 20};
inline constexpr FontFace kHalvexTitle{FontWeight::Bold, 21};
inline constexpr FontFace kStatusValue{FontWeight::Bold, 30};        // a status block's value
inline constexpr FontFace kDeviceNameNarrow{FontWeight::Bold, 26};   // the tile's title below 420 points wide
inline constexpr FontFace kDeviceName{FontWeight::Bold, 32};
inline constexpr FontFace kDeviceNameWide{FontWeight::Bold, 40};     // ... above 860 points wide
inline constexpr FontFace kConnectHeading{FontWeight::Bold, 36};     // "Connect your iPhone / or iPad."

// Every face above, once: the atlas holds exactly these.
inline constexpr FontFace kScale[] = {
    kSmall,        kNote,         kCardLetter,   kBody,          kLink,          kLead,        kControl,
    kButton,       kOverline,     kCaption,      kRowTitle,      kPrimaryButton, kAccountName, kTitle,
    kCodeEntry,    kReleaseTitle, kDialogTitle,  kHalvexTitle,   kStatusValue,   kDeviceNameNarrow,
    kDeviceName,   kDeviceNameWide, kConnectHeading,
};
}  // namespace type

// The faces the atlas holds: the type scale.
std::span<const FontFace> font_faces();

// The activity spinner: twelve spokes, one step every twelfth of a second.
struct SpinnerSpoke {
  float x0, y0, x1, y1;  // from the inner point to the outer one
  float width;           // stroke width; the ends are discs of half that radius
  float strength;        // the colour is scaled by this
};
inline constexpr int kSpinnerSpokes = 12;
// The spinner asks for the next frame within this many seconds, so it turns without input.
inline constexpr double kSpinnerRepaintSeconds = 0.083;
std::array<SpinnerSpoke, kSpinnerSpokes> spinner_spokes(float centre_x, float centre_y, float radius,
                                                        double time_seconds);

}  // namespace corvane::app
