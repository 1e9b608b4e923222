#pragma once
// The window's widget kit: the themed controls (buttons, the link, the text field, the
// radio button and the check box, the segmented control, the file row, the icon button,
// the spinner, the hover text), the round pictures, and the text primitives every screen
// draws its words with, in the theme's faces and colours. Widgets that move ask here for
// the next frame. Window thread only; needs install_theme.
//
// Widgets take outside text (versions, names, errors, team names, certificate labels) as
// plain text: it is drawn with TextUnformatted/AddText and never becomes a format string,
// and widget ids are hashed from the bytes without ImGui's "##"/"###" rules. Two widgets
// of the same label share that id, so callers drawing lists push an id per row
// (PushID(int)).
//
// Every text reaches the screen through these primitives, which know what they draw:
// they note its glyphs for the font atlas (it grows between frames, see theme.hpp), put
// right-to-left runs in visual order (bidi.hpp) and measure the text as it is drawn.
// Callers keep texts in logical order.
#include <imgui.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/app/keyboard_focus.hpp"
#include "corvane/app/text_cut.hpp"
#include "corvane/app/theme_values.hpp"
#include "corvane/gui/frame.hpp"
#include "platform/crypto/secret.hpp"

namespace corvane::gui {

// ---- Controls ----------------------------------------------------------------------

struct Response {
  bool clicked = false;
  bool hovered = false;
};

Response primary_button(std::string_view label, bool enabled);
Response secondary_button(std::string_view label, bool enabled);
Response link_button(std::string_view label, bool enabled);

struct TextFieldResponse {
  bool edited = false;   // the text changed this frame
  bool entered = false;  // Enter was pressed in the field
  bool hovered = false;
  bool active = false;   // the field has the keyboard
};
// The face and inner margin of a text field, for the text and the hint alike.
struct TextFieldStyle {
  app::FontFace face = app::type::kBody;
  ImVec2 padding{10, 7};
  bool take_focus = false;  // the keyboard goes to the field (the frame its dialog opens)
};
TextFieldResponse text_field(std::string& text, std::string_view hint, float width, const TextFieldStyle& style = {});
// The room a password field gives its text: typing never outgrows it, so an edit never
// moves the password to a new buffer, leaving the old one unwiped.
inline constexpr std::size_t kPasswordCapacity = 256;
// A text field for a secret, shown as dots: edited in place in the secret's own buffer
// (grown to kPasswordCapacity first), never copied from frame to frame, and the toolkit's
// own copies of it are wiped when the field gives up the keyboard.
TextFieldResponse password_field(platform::crypto::SecretString& password, std::string_view hint, float width,
                                 const TextFieldStyle& style = {});

// The choice widgets: a 16-point icon (its mark 9 points), 7 points of space and the
// label, cut to the row's room (where `cut` says), the whole row sensing the click at the
// interaction height.
// Shows as chosen when `chosen`; true in the frame it is clicked.
bool radio(std::string_view label, bool chosen, app::TextCut cut = app::TextCut::End);
// Flips `checked` when clicked; true in that frame.
bool check_box(std::string_view label, bool& checked);

void spinner(ImDrawList* draw_list, app::Color32 colour, ImVec2 centre, float radius);

// A hover text framed as the theme's pop-ups: `card` fill, hairline, radius 12 and the
// pop-up shadow, whatever the window around it has pushed.
void themed_tooltip(std::string_view text);

// ---- Rows, pictures and pills --------------------------------------------------------

// A pill of two segments under the id `id`; returns the index of a clicked segment other
// than `selected`.
std::optional<std::size_t> segmented_control(std::string_view id, std::span<const std::string_view> labels,
                                             std::size_t selected);

// The file row's box: the taller text (14 points) and 7 above and below.
inline constexpr float kFileRowHeight = 14 + 14;
// A box `width` wide showing the file's name (cut to fit) or the placeholder, and
// "Choose"; true when clicked. `label` names the row (its id and its probe label).
bool file_row(std::string_view label, const std::optional<std::string>& file_name, std::string_view placeholder,
              float width);

// Paints `picture` cropped to its middle square into `min`..`max`, with corners rounded by
// half the rectangle's width (at most 255): a square rectangle shows a disc.
void disc_image(const Picture& picture, ImVec2 min, ImVec2 max);

// `letter` in `f` and `colour`, centred on a disc of `radius` filled in `fill`.
void letter_disc(ImDrawList* dl, ImVec2 centre, float radius, app::Color32 fill, std::string_view letter, ImFont* f,
                 app::Color32 colour);

// A 40 by 40 point cell: the picture as a disc, or without one the first letter of `name`
// in upper case ("?" for an empty name) on an accent disc.
void avatar(std::string_view name, const std::optional<Picture>& picture);

// A 30 by 30 point button under the id `id` (the caller's own literal): the picture
// fitted into 17 by 17 points and tinted, or a gear without one; a hover fill; with
// `badge`, an accent dot at its top right.
Response icon_button(std::string_view id, const std::optional<Picture>& picture, bool badge);

// ---- Keyboard ----------------------------------------------------------------------
// The controls of the topmost dialog form the keyboard's ring (app::FocusRing): Tab and
// Shift+Tab move through them in drawing order, the one reached wears the accent focus
// ring (a field its own accent outline), Space (and Enter, on a button) presses it, the arrows move a radio group and a
// segmented control. The frame opens the ring, says which dialog is topmost, and closes it.

void begin_keyboard_frame();
// How many dialogs are open in this frame (app::FocusRing::set_layers), before any is drawn.
void set_keyboard_layers(std::size_t count);
// What Enter does in a dialog.
enum class EnterRule {
  Buttons,      // presses the focused button; a check box takes Space only (the sheet)
  Primary,      // the dialog's answer, unless a button has the keyboard (a code, a team)
  FocusedOnly,  // presses the focused control only, a check box too (turning a check off, revoking)
};
// Whether the controls drawn next join the ring (only the topmost dialog's do), and what
// Enter does among them.
void set_keyboard_scope(bool joins, EnterRule enter);
// The control just drawn has the keyboard when its dialog opens (app::FocusRing::start_on_last).
void keyboard_starts_on_last();
// Applies the frame's Tab or arrow to the controls it drew.
void end_keyboard_frame();
app::FocusRing& focus_ring();
// Enter was pressed where a dialog's primary button takes it (EnterRule::Primary): in the
// ring's dialog after its first frame, no field has the typing, and the control with the
// keyboard is no button of its own.
bool dialog_enter_pressed();
// Escape was pressed (the topmost dialog's Cancel).
bool escape_key_pressed();

// A control's part in the ring, for a control drawn on `min`..`max` under `id` (the kit's own
// controls call it; so do the sheet's hand-made ones). Records a "focus" probe item while
// it has the keyboard.
struct KeyControl {
  bool focused = false;
  bool outline = false;    // the keyboard brought the focus: it shows
  bool activated = false;  // pressed from the keyboard this frame
};
KeyControl key_control(ImGuiID id, app::FocusKind kind, ImVec2 min, ImVec2 max, std::string_view label,
                       int group = 0);
// The focused control's ring: an accent stroke kFocusRingWidth wide that stands
// kFocusRingGap off the control's edge (`rounding` is the control's own), so that it shows
// on the background whatever the control's fill.
inline constexpr float kFocusRingGap = 2.5f;
inline constexpr float kFocusRingWidth = 1.5f;
void focus_outline(ImVec2 min, ImVec2 max, float rounding);
// A click gives the control the keyboard, without the outline.
void clicked_into(ImGuiID id);

// ---- Text --------------------------------------------------------------------------

// `text` as it is (never a format string) in the current font and colour, broken into
// lines at the current wrap position where it has one (app::wrap_lines: at blanks, never
// inside a version number or an address).
void wrapped_text(std::string_view text);

// `text` in that face and colour, from the font font() gives (scaled to the size where
// the face is another); it wraps at the current wrap position.
void label(app::FontFace face, app::Color32 colour, std::string_view text);
// `text` on one line whatever the current wrap position: figures and short values that a
// row has measured its room for.
void unwrapped_label(app::FontFace face, app::Color32 colour, std::string_view text);

// A label cut to one line of at most `max_width` in that face, where `cut` says: outside
// text (an Apple ID, a team's name, a file name) never wraps or runs under its neighbours.
void one_line_label(app::FontFace face, app::Color32 colour, std::string_view text, float max_width,
                    app::TextCut cut);

// `text` on one line with its top left at `at`, in `f` at its own size.
void draw_text(ImDrawList* draw_list, ImFont* f, ImVec2 at, ImU32 colour, std::string_view text);

// The body's weak text, the accent's small caption, and a heading in two colours (the
// second part, if any, on a line of its own in the accent colour).
void secondary_text(std::string_view text);
void accent_caption(std::string_view text);
void two_tone_heading(std::string_view first, std::optional<std::string_view> second, float size);

// The size of `text` on one line in `f` at its own size, as the controls draw it.
ImVec2 text_size(ImFont* f, std::string_view text);
// The width of `text` on one line as label draws it: the same face, scaled alike, and
// rounded up to a whole point as the toolkit sizes a text item.
float text_width(app::FontFace face, std::string_view text);

// Outside text for one line of `max_width` in `f`: control characters as U+FFFD, cut
// with "…" when too wide, where `cut` says (app::cut_to_width). Still in logical order,
// for a primitive here to draw.
std::string one_line(ImFont* f, std::string_view text, float max_width, app::TextCut cut = app::TextCut::End);

// `points` more between the last item (and its spacing) and the next.
void add_space(float points);

// ---- Repaints ----------------------------------------------------------------------

// Asks for the next frame within `seconds` of this one.
void request_repaint_within(double seconds);

// The soonest repaint a widget asked for since the last call (seconds from the frame it
// was asked in), then forgets it. The window's loop waits no longer than that.
std::optional<double> take_repaint_request();

}  // namespace corvane::gui
