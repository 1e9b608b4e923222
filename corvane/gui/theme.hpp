#pragma once
// The theme on Dear ImGui, made from the toolkit-free values of corvane/app/theme_values.hpp:
// the interface font at its weights and sizes (the atlas, its glyphs and its scale, and the
// one rule that picks a face for a size), and the light and dark styles with their palettes. The widgets drawn in it are in widgets.hpp. Window
// thread only.
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "corvane/app/theme_values.hpp"
#include "corvane/gui/glyphs.hpp"

namespace corvane::gui {

// Asks the desktop for its colour scheme (see corvane::desktop::desktop_color_scheme).
using DesktopScheme = std::function<std::optional<std::uint32_t>()>;

// Registers the interface font at every face the screens use, picks the theme from
// CORVANE_THEME or, when that does not choose, from the desktop (asked once), and applies
// its style. Call once on the current context, before the first frame.
// `finder` looks up fonts for glyphs the interface font lacks; none: the desktop's fonts
// through fontconfig.
void install_theme(const DesktopScheme& desktop_scheme, std::unique_ptr<FontFinder> finder = nullptr);

// Notes the glyphs a text about to be shown needs (see GlyphSources): the widget kit's
// text primitives call it with what they draw.
void need_glyphs(std::string_view text);
// Whether noted glyphs wait for the atlas: the next frame should come at once.
bool glyphs_pending();
// The display's pixels per point: the atlas is rasterised for it at the next refresh.
void set_font_scale(float scale);
float font_scale();
// Between frames: adds the noted glyphs to the atlas and rebuilds it; true when it did
// (the atlas's texture must then be uploaded again).
bool refresh_font_atlas();

// The face to draw `size` points of that weight with, the one rule every widget and
// label picks faces by: the registered face of that size (every face of the type scale
// has one), else the smallest larger one (drawn scaled down), else the largest.
// Requires install_theme.
ImFont* font(app::FontWeight weight, float size);
inline ImFont* font(app::FontFace face) { return font(face.weight, face.size); }

// The complete style of one theme.
ImGuiStyle build_style(bool dark);

bool theme_is_dark();
// The desktop switched its colour scheme: the theme follows it unless CORVANE_THEME chose
// one. True when the look changed (the window then repaints).
bool follow_desktop_scheme(std::optional<std::uint32_t> color_scheme);
// Switches the theme: style and palette.
void set_theme_dark(bool dark);
const app::Palette& current_palette();
const app::ThemeColors& current_colors();

// The toolkit renders straight alpha; palettes are premultiplied.
ImU32 to_u32(app::Color32 colour);
ImVec4 to_vec4(app::Color32 colour);

}  // namespace corvane::gui
