#pragma once
// The theme on Dear ImGui: the interface font at its weights and sizes, the light and dark
// styles, and the themed widgets every screen draws with. Window thread only.
//
// Widgets take outside text (versions, names, errors) as plain text: it is drawn with
// TextUnformatted/AddText and never becomes a format string, and widget ids are hashed
// from the bytes without ImGui's "##"/"###" rules.
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/app/theme.hpp"
#include "corvane/gui/glyphs.hpp"

namespace corvane::gui {

struct Response {
  bool clicked = false;
  bool hovered = false;
};

struct TextFieldResponse {
  bool edited = false;   // the text changed this frame
  bool entered = false;  // Enter was pressed in the field
  bool hovered = false;
  bool active = false;   // the field has the keyboard
};

// Asks the desktop for its colour scheme (see corvane::desktop_color_scheme).
using DesktopScheme = std::function<std::optional<std::uint32_t>()>;

// Registers the interface font at every face the screens use, picks the theme from
// CORVANE_THEME or, when that does not choose, from the desktop (asked once), and applies
// its style. Call once on the current context, before the first frame.
// `finder` looks up fonts for glyphs the interface font lacks; none: the desktop's fonts
// through fontconfig.
void install_theme(const DesktopScheme& desktop_scheme, std::unique_ptr<FontFinder> finder = nullptr);

// Notes the glyphs an outside text about to be shown needs (see GlyphSources).
void need_glyphs(std::string_view text);
// Whether noted glyphs wait for the atlas: the next frame should come at once.
bool glyphs_pending();
// The display's pixels per point: the atlas is rasterised for it at the next refresh.
void set_font_scale(float scale);
float font_scale();
// Between frames: adds the noted glyphs to the atlas and rebuilds it; true when it did
// (the atlas's texture must then be uploaded again).
bool refresh_font_atlas();

// The complete style of one theme.
ImGuiStyle build_style(bool dark);

bool theme_is_dark();
// Switches the theme: style and palette.
void set_theme_dark(bool dark);
const app::Palette& current_palette();
const app::ThemeColors& current_colors();

// The font of that weight at that size (the nearest registered size of the weight when the
// exact one is missing). Requires install_theme.
ImFont* font(app::FontWeight weight, float size);

// The toolkit renders straight alpha; palettes are premultiplied.
ImU32 to_u32(app::Color32 colour);
ImVec4 to_vec4(app::Color32 colour);

Response primary_button(std::string_view label, bool enabled);
Response secondary_button(std::string_view label, bool enabled);
Response link_button(std::string_view label, bool enabled);
// The face and inner margin of a text field, for the text and the hint alike.
struct TextFieldStyle {
  app::FontWeight weight = app::FontWeight::Regular;
  float size = 14;
  ImVec2 padding{10, 7};
  bool take_focus = false;  // the keyboard goes to the field (the frame its dialog opens)
};
TextFieldResponse text_field(std::string& text, std::string_view hint, bool password, float width,
                             const TextFieldStyle& style = {});
void secondary_text(std::string_view text);
void accent_caption(std::string_view text);
void two_tone_heading(std::string_view first, std::optional<std::string_view> second, float size);
void spinner(ImDrawList* draw_list, app::Color32 colour, ImVec2 centre, float radius);

// `text` as it is (never a format string) in the current font and colour, broken into
// lines at the current wrap position where it has one (app::wrap_lines: at blanks, never
// inside a version number or an address).
void wrapped_text(std::string_view text);

// A hover text framed as the theme's pop-ups: `card` fill, hairline, radius 12 and the
// pop-up shadow, whatever the window around it has pushed.
void themed_tooltip(std::string_view text);

// Outside text for one line of `max_width` in the current font: control characters as
// U+FFFD, cut with "…" when too wide (platform::text::one_line).
std::string one_line(std::string_view text, float max_width);

// Asks for the next frame within `seconds` of this one.
void request_repaint_within(double seconds);

// The soonest repaint a widget asked for since the last call (seconds from the frame it
// was asked in), then forgets it. The window's loop waits no longer than that.
std::optional<double> take_repaint_request();

}  // namespace corvane::gui
