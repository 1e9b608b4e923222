#include "corvane/gui/widgets.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

#include "corvane/app/screen_views.hpp"
#include "corvane/app/sheet_views.hpp"
#include "corvane/app/text_wrap.hpp"
#include "corvane/gui/bidi.hpp"
#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/shadow.hpp"
#include "corvane/gui/theme.hpp"

namespace corvane::gui {

namespace {

using app::FontWeight;

// The soonest repaint asked for since the loop last took one.
std::optional<double>& repaint_request() {
  static std::optional<double> soonest;
  return soonest;
}

ImGuiID hashed_id(std::string_view text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  return ImHashData(text.data(), text.size(), window->IDStack.back());
}

// The keyboard's ring and whether the controls drawn now belong to it.
struct Keyboard {
  app::FocusRing ring;
  bool scope = false;
  bool typing_at_start = false;  // a field had the typing as the frame began
  EnterRule enter = EnterRule::Buttons;  // what Enter does in the ring's dialog
};

Keyboard& keyboard() {
  static Keyboard k;
  return k;
}

bool key_pressed(ImGuiKey key, bool repeat) {
  const int index = ImGui::GetKeyIndex(key);
  return index >= 0 && ImGui::IsKeyPressed(index, repeat);
}

bool enter_pressed() { return key_pressed(ImGuiKey_Enter, false) || key_pressed(ImGuiKey_KeyPadEnter, false); }

// A field has the typing: its keys are its own (Space is a blank, the arrows move its caret).
bool field_typing_now() {
  const ImGuiID active = ImGui::GetActiveID();
  return active != 0 && ImGui::GetInputTextState(active) != nullptr;
}

// A field has the typing, or had it when this frame's keys came: a key the field took
// (its Enter ends it) is not the controls' as well.
bool field_typing() { return keyboard().typing_at_start || field_typing_now(); }

// Allocates a `size` rectangle at the cursor; when enabled it senses the mouse under an
// id hashed from `key`, and takes its place in the keyboard's ring. Disabled, it is space
// only: no click, no hover, no focus.
struct Allocated {
  ImRect rect;
  bool visible = false;
  bool clicked = false;
  bool hovered = false;
  bool held = false;
  bool outline = false;  // the keyboard's focus shows on it
};

Allocated allocate(std::string_view key, ImVec2 size, bool enabled, app::FocusKind kind = app::FocusKind::Button,
                   int group = 0) {
  Allocated out;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 pos = window->DC.CursorPos;
  out.rect = ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  if (!enabled) {
    ImGui::Dummy(size);
    out.visible = ImGui::IsRectVisible(out.rect.Min, out.rect.Max);
    return out;
  }
  const ImGuiID id = hashed_id(key);
  ImGui::ItemSize(size);
  // In the ring before the clipping: a control scrolled out of view is still reachable.
  const KeyControl keys = key_control(id, kind, out.rect.Min, out.rect.Max, key, group);
  if (!ImGui::ItemAdd(out.rect, id)) return out;
  out.visible = true;
  out.clicked = ImGui::ButtonBehavior(out.rect, id, &out.hovered, &out.held);
  if (out.clicked || out.held) clicked_into(id);
  out.clicked |= keys.activated;
  out.outline = keys.outline && !out.held;
  if (out.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return out;
}

// `text` as it is drawn: in visual order (in `storage` where anything moved), its glyphs
// noted for the atlas.
std::string_view as_drawn(std::string_view text, std::string& storage) {
  const std::string_view out = visual_order(text, storage);
  need_glyphs(out);
  return out;
}

// The width of text already in visual order in `f` at `size`.
float visual_width(ImFont* f, float size, std::string_view visual) {
  return f->CalcTextSizeA(size, FLT_MAX, 0, visual.data(), visual.data() + visual.size()).x;
}

// `text` in `f` centred in `rect`.
void draw_centred(ImDrawList* dl, ImFont* f, const ImRect& rect, ImVec2 text_size, ImU32 colour, std::string_view text) {
  const ImVec2 at(rect.Min.x + (rect.GetWidth() - text_size.x) / 2, rect.Min.y + (rect.GetHeight() - text_size.y) / 2);
  draw_text(dl, f, at, colour, text);
}

// The lines of `text` in visual order, joined by line feeds. Each line is reordered on
// its own, in the direction of the paragraph it belongs to (the text up to a line feed).
std::string visual_lines(std::string_view text, const std::vector<std::string_view>& lines) {
  std::string joined;
  const bool reorder = has_right_to_left(text);
  std::string storage;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    if (!reorder) {
      joined += lines[i];
      continue;
    }
    const std::size_t offset = static_cast<std::size_t>(lines[i].data() - text.data());
    const std::size_t feed_before = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    const std::size_t start = feed_before == std::string_view::npos || offset == 0 ? 0 : feed_before + 1;
    const std::size_t end = text.find('\n', offset);
    const std::size_t length = end == std::string_view::npos ? end : end - start;
    const TextDirection direction = paragraph_direction(text.substr(start, length));
    joined += visual_order(lines[i], storage, direction);
  }
  return joined;
}

struct PillColours {
  app::Color32 fill;
  app::Color32 text;
};

// A button of the label in `f` on a pill `padding` wider than it and `height` high;
// `colours` gives its fill and the label's colour for the pointer's state.
template <class Colours>
Response pill_button(std::string_view label, bool enabled, ImFont* f, float padding, float height,
                     const Colours& colours) {
  const ImVec2 text = text_size(f, label);
  const Allocated a = allocate(label, ImVec2(text.x + padding, height), enabled);
  if (a.visible) {
    const PillColours c = colours(a);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a.rect.Min, a.rect.Max, to_u32(c.fill), height / 2);
    draw_centred(dl, f, a.rect, text, to_u32(c.text), label);
    if (a.outline) focus_outline(a.rect.Min, a.rect.Max, height / 2);
  }
  probe_rect("button", label, a.rect.Min, a.rect.Max, enabled, a.hovered ? "hovered" : "");
  return {a.clicked, a.hovered};
}

constexpr float kIcon = 16;
constexpr float kMark = 9;
constexpr float kIconSpace = 7;
constexpr float kChoiceRowHeight = 30;  // the interaction height
constexpr float kBoxRounding = 4;

struct Choice {
  Allocated row;  // the icon, the space and the label
  ImRect icon;
};

// Allocates the icon and the label as one clickable row and draws the label, cut to one
// line of the room left on the row.
Choice choice_row(std::string_view label, app::TextCut cut, app::FocusKind kind = app::FocusKind::Choice,
                  int group = 0) {
  Choice out;
  ImFont* f = font(app::type::kBody);
  const std::string shown =
      one_line(f, label, std::max(ImGui::GetContentRegionAvail().x - kIcon - kIconSpace, 1.0f), cut);
  const ImVec2 text = text_size(f, shown);
  const ImVec2 size(kIcon + kIconSpace + text.x, std::max(kChoiceRowHeight, text.y));
  out.row = allocate(label, size, true, kind, group);
  const ImVec2 pos = out.row.rect.Min;
  const float middle = pos.y + size.y / 2;
  out.icon = ImRect(ImVec2(pos.x, middle - kIcon / 2), ImVec2(pos.x + kIcon, middle + kIcon / 2));
  if (!out.row.visible) return out;
  const ImVec2 text_at(out.icon.Max.x + kIconSpace, middle - text.y / 2);
  draw_text(ImGui::GetWindowDrawList(), f, text_at, to_u32(current_palette().text), shown);
  probe_rect("text", shown, text_at, ImVec2(text_at.x + text.x, text_at.y + text.y), true);
  if (out.row.outline) focus_outline(out.row.rect.Min, out.row.rect.Max, app::kFrameRounding);
  return out;
}

// The icon's fill and outline for the pointer's state, as the theme's widget visuals give them.
struct IconLook {
  app::Color32 fill;
  app::Color32 outline;
  float outline_width;
};

IconLook icon_look(const Choice& c) {
  const auto& p = current_palette();
  if (c.row.held) return {p.border, p.accent, 1.5f};
  if (c.row.hovered) return {current_colors().hovered_fill, p.border, 1.0f};
  return {p.surface, p.hairline, 1.0f};
}

// The probe's state words: what the widget shows, then "hovered".
std::string probe_state(bool on, const char* word, bool hovered) {
  std::string state = on ? word : "";
  if (hovered) state += state.empty() ? "hovered" : " hovered";
  return state;
}

void coloured_label(ImFont* f, app::Color32 colour, std::string_view text) {
  ImGui::PushFont(f);
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
  wrapped_text(text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

KeyControl key_control(ImGuiID id, app::FocusKind kind, ImVec2 min, ImVec2 max, std::string_view label,
                       int group) {
  const ImRect rect(min, max);
  Keyboard& k = keyboard();
  KeyControl out;
  if (!k.scope || id == 0) return out;
  k.ring.add(id, kind, group);
  out.focused = k.ring.focused() == id;
  if (!out.focused) return out;
  if (k.ring.moved_to() == id) ImGui::ScrollToBringRectIntoView(ImGui::GetCurrentWindow(), rect);
  out.outline = k.ring.visible() && kind != app::FocusKind::Field;  // a field shows its own
  if (!field_typing() && !k.ring.opening()) {
    using app::FocusKind;
    const bool presses = kind == FocusKind::Button || kind == FocusKind::Choice;
    // Enter presses a button; a choice only where Enter does nothing but press the
    // focused control (elsewhere the user means it as "done", not as a tick).
    const bool enter = kind == FocusKind::Button || (kind == FocusKind::Choice && k.enter == EnterRule::FocusedOnly);
    out.activated = (presses && key_pressed(ImGuiKey_Space, false)) || (enter && enter_pressed()) ||
                    k.ring.arrow_chosen() == id;
  }
  probe_rect("focus", label, rect.Min, rect.Max, true);
  return out;
}

void focus_outline(ImVec2 min, ImVec2 max, float rounding) {
  // The ring lies on the background around the control, clear of its fill (a primary
  // button is filled in the accent itself), its label and its box.
  constexpr float kCentre = kFocusRingGap + kFocusRingWidth / 2;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* dl = window->DrawList;
  // A child without padding (a list of rows) clips at its own edge: there the ring reaches
  // out into its parent's margin.
  const bool widened = (window->Flags & ImGuiWindowFlags_ChildWindow) != 0 && window->ParentWindow != nullptr;
  if (widened) {
    ImRect clip = window->ClipRect;
    clip.Expand(kFocusRingGap + kFocusRingWidth);
    clip.ClipWithFull(window->ParentWindow->ClipRect);
    dl->PushClipRect(clip.Min, clip.Max, false);
  }
  dl->AddRect(ImVec2(min.x - kCentre, min.y - kCentre), ImVec2(max.x + kCentre, max.y + kCentre),
              to_u32(current_palette().accent), rounding + kCentre, 0, kFocusRingWidth);
  if (widened) dl->PopClipRect();
}

void clicked_into(ImGuiID id) {
  if (keyboard().scope) keyboard().ring.focus(id, false);
}

Response primary_button(std::string_view label, bool enabled) {
  return pill_button(label, enabled, font(app::type::kPrimaryButton), 40, 36, [&](const Allocated& a) {
    const auto& p = current_palette();
    const app::Color32 fill =
        !enabled ? current_colors().primary_disabled : (a.hovered || a.held ? p.accent_hover : p.accent);
    return PillColours{fill, p.on_accent};
  });
}

Response secondary_button(std::string_view label, bool enabled) {
  return pill_button(label, enabled, font(app::type::kButton), 32, 32, [&](const Allocated& a) {
    const auto& p = current_palette();
    const auto& extra = current_colors();
    const app::Color32 fill = enabled && (a.hovered || a.held) ? extra.secondary_fill_hovered : extra.secondary_fill;
    return PillColours{fill, enabled ? p.text : p.text_tertiary};
  });
}

Response link_button(std::string_view label, bool enabled) {
  ImFont* f = font(app::type::kLink);
  // The arrow stays at the right end whatever the label's direction.
  std::string storage;
  const std::string shown = std::string(as_drawn(label, storage)) + " \u203A";
  const ImVec2 text = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
  const Allocated a = allocate(std::string(label) + " \u203A", ImVec2(text.x, text.y + 4), enabled);
  if (a.visible) {
    const auto& p = current_palette();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 colour = to_u32(enabled ? p.accent : p.text_tertiary);
    dl->AddText(f, f->FontSize, ImVec2(a.rect.Min.x, a.rect.Min.y + 2), colour, shown.data(),
                shown.data() + shown.size());
    if (enabled && a.hovered) {
      const float y = a.rect.Max.y - 2;
      dl->AddLine(ImVec2(a.rect.Min.x, y), ImVec2(a.rect.Min.x + text.x, y), to_u32(p.accent), 1.0f);
    }
    if (a.outline) focus_outline(a.rect.Min, a.rect.Max, 4);
  }
  probe_rect("link", label, a.rect.Min, a.rect.Max, enabled, a.hovered ? "hovered" : "");
  return {a.clicked, a.hovered};
}

namespace {

void wipe_state(ImGuiInputTextState* state);

// The toolkit selects the whole text of a field it hands the typing to by code unless it
// is taking its own last edit state up again (the shared one), so that the next key would
// replace the text. A field the keyboard comes back to is the user's own, half typed: its
// edit state is made afresh for it with the caret at the end, to be taken up when it
// takes the typing (in the next frame). Not while another field types.
void caret_at_end_when_taken(ImGuiID id) {
  if (ImGui::GetActiveID() != 0) return;
  ImGuiInputTextState& state = ImGui::GetCurrentContext()->InputTextState;
  if (state.ID == id) return;  // its own: the toolkit keeps its caret
  wipe_state(&state);  // whatever field had it last, a password's too
  ImStb::STB_TexteditState& edit = state.Stb;
  edit = {};
  edit.undostate.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  edit.undostate.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
  edit.initialized = 1;
  edit.single_line = 1;
  // Clamped to the text's end when the field takes the state up.
  edit.cursor = edit.select_start = edit.select_end = INT_MAX;
  state.ID = id;
}

// The look every text field shares, for the text and the hint alike, pushed for one field.
// The keyboard's ring moves between fields itself, so a field keeps Tab from the toolkit's
// own tabbing (which visits fields alone): it lets go of the typing when Tab moved the
// keyboard on, and takes it when Tab brought the keyboard here. True when it takes it.
bool field_takes_keyboard(ImGuiID id, bool take_focus) {
  const app::FocusRing& ring = keyboard().ring;
  const bool in_ring = keyboard().scope;
  if (in_ring && ImGui::GetActiveID() == id && ring.moved_to() != 0 && ring.moved_to() != id) ImGui::ClearActiveID();
  const bool take = take_focus || (in_ring && ring.moved_to() == id);
  if (take && in_ring && ring.moved_to() == id && ring.returned()) caret_at_end_when_taken(id);
  // The toolkit hands the typing only to a field of the window it has focused, which is
  // still the dialog that just closed over this one.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (take && ImGui::GetCurrentContext()->NavWindow != window) ImGui::FocusWindow(window);
  // The toolkit hands the field the keyboard in the next frame, which an idle window
  // would otherwise draw only at its periodic repaint: until then no field shows the
  // keyboard, and the caret is missing.
  if (take) request_repaint_within(0);
  return take;
}

// What both kinds of field set up before the toolkit's call: the field's look (its id
// scope, face, padding and colours, undone when it goes) and where the keyboard stands.
struct FieldLook {
  FieldLook(std::string_view hint, const TextFieldStyle& style, float width) : hint_text(hint) {
    ImGui::PushID(static_cast<int>(ImHashData(hint.data(), hint.size(), 0)));
    ImGui::PushFont(font(style.face));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, style.padding);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, to_vec4(current_colors().text_field_fill));
    // The toolkit draws the hint as disabled text; a hint is weak text.
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_vec4(current_palette().text_secondary));
    ImGui::SetNextItemWidth(width);
    id = ImGui::GetID("##field");
    take = field_takes_keyboard(id, style.take_focus);
    was_active = ImGui::GetActiveID() == id;
  }
  ~FieldLook() {
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();
    ImGui::PopFont();
    ImGui::PopID();
  }
  FieldLook(const FieldLook&) = delete;
  FieldLook& operator=(const FieldLook&) = delete;

  const std::string hint_text;  // the toolkit wants it NUL-terminated
  ImGuiID id = 0;
  bool take = false;        // the field takes the keyboard this frame
  bool was_active = false;  // it had the keyboard as the frame began
};

// Escape puts back the text the field had when it took the keyboard, and reports that as
// an edit; but every keystroke since has been taken (and saved) already, and Escape is
// what closes the dialog. So the field keeps its last frame's text.
bool escape_reverted(bool was_active) {
  return was_active && !ImGui::IsItemActive() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

// The rest of the response, and the accent outline the field with the keyboard wears (the
// pressed state's).
void finish_field(TextFieldResponse& out, std::string_view hint) {
  // The toolkit draws the hint itself, in logical order.
  need_glyphs(hint);
  out.hovered = ImGui::IsItemHovered();
  out.active = ImGui::IsItemActive();
  // The field with the keyboard wears the pressed state's accent outline.
  if (out.active) {
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), to_u32(current_palette().accent),
                                        ImGui::GetStyle().FrameRounding, 0, 1.5f);
  }
  probe_last_item("field", hint, true, out.active ? "active" : "");
}

// The toolkit keeps the text of the last field that had the keyboard (its edit buffers,
// the text it began with, its undo record) until another field takes the keyboard, and
// then reuses or frees those buffers as they are. A password's are wiped as soon as its
// field lets go.
void wipe_edit_state(ImGuiID id) {
  ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (state) wipe_state(state);
}

void wipe_state(ImGuiInputTextState* state) {
  platform::crypto::cleanse(state->TextW.Data, static_cast<std::size_t>(state->TextW.Capacity) * sizeof(ImWchar));
  platform::crypto::cleanse(state->TextA.Data, static_cast<std::size_t>(state->TextA.Capacity));
  platform::crypto::cleanse(state->InitialTextA.Data, static_cast<std::size_t>(state->InitialTextA.Capacity));
  platform::crypto::cleanse(&state->Stb.undostate, sizeof state->Stb.undostate);
  state->ClearFreeMemory();
  state->CurLenW = state->CurLenA = 0;
  state->ID = 0;  // nobody's: the next field to take the keyboard starts afresh
}

// Completion is asked for only so that the field hands Tab on; it completes nothing.
int ignore_completion(ImGuiInputTextCallbackData*) { return 0; }
constexpr ImGuiInputTextFlags kFieldFlags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackCompletion;

// After the toolkit's field: it is a stop of the ring, and a click into it moves the ring
// there. The toolkit lets go of the typing on Enter; the field takes it again, so that
// what is typed next is not lost, unless the caller sends the keyboard elsewhere.
void field_in_ring(ImGuiID id, std::string_view hint, bool entered) {
  key_control(id, app::FocusKind::Field, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), hint);
  if (ImGui::IsItemActivated()) clicked_into(id);
  if (entered && keyboard().scope) keyboard().ring.keep(id);
}

}  // namespace

TextFieldResponse text_field(std::string& text, std::string_view hint, float width, const TextFieldStyle& style) {
  TextFieldResponse out;
  const FieldLook field(hint, style, width);
  std::optional<std::string> before;
  if (field.was_active) before = text;
  if (field.take) ImGui::SetKeyboardFocusHere();
  ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
  out.entered = ImGui::InputTextWithHint("##field", field.hint_text.c_str(), &text, kFieldFlags, ignore_completion);
  ImGui::PopItemFlag();
  out.edited = ImGui::IsItemEdited();
  field_in_ring(field.id, hint, out.entered);
  if (before && escape_reverted(field.was_active)) {
    text = std::move(*before);
    out.edited = false;
  }
  // A password's own characters are never drawn (nor kept in the atlas's list): only its
  // mask is, which password_field leaves to the base glyphs.
  need_glyphs(text);
  finish_field(out, hint);
  return out;
}

TextFieldResponse password_field(platform::crypto::SecretString& password, std::string_view hint, float width,
                                 const TextFieldStyle& style) {
  TextFieldResponse out;
  const FieldLook field(hint, style, width);
  // Kept aside (and wiped) only in the frame Escape would revert the field, never on
  // every frame it is active.
  std::optional<platform::crypto::SecretString> before;
  if (field.was_active && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) before = password.clone();
  if (field.take) ImGui::SetKeyboardFocusHere();

  // The toolkit edits the secret's own buffer in place, within the room reserved for it:
  // for that call the string spans the whole room (the text, then zeros), and afterwards
  // it ends where the text does. Nothing is allocated, so no old buffer is left unwiped.
  password.reserve(kPasswordCapacity);
  std::string& text = password.get();
  const std::size_t room = text.capacity();
  text.resize(room);
  ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
  out.entered = ImGui::InputTextWithHint("##field", field.hint_text.c_str(), text.data(), room + 1,
                                         kFieldFlags | ImGuiInputTextFlags_Password, ignore_completion);
  ImGui::PopItemFlag();
  text.resize(std::strlen(text.c_str()));
  out.edited = ImGui::IsItemEdited();
  field_in_ring(field.id, hint, out.entered);
  if (before && escape_reverted(field.was_active)) {
    text.assign(before->text());
    out.edited = false;
  }
  finish_field(out, hint);
  // Not the fresh state made for it to take the typing up in the next frame: that holds nothing yet.
  if (!out.active && !field.take) wipe_edit_state(field.id);
  return out;
}

bool radio(std::string_view label, bool chosen, app::TextCut cut) {
  // The radios of one list (its window) are one group for the arrows.
  const int group = static_cast<int>(ImGui::GetCurrentWindow()->ID | 1u);
  const Choice c = choice_row(label, cut, app::FocusKind::Choice, group);
  if (!c.row.visible) return false;
  probe_rect("radio", label, c.row.rect.Min, c.row.rect.Max, true, probe_state(chosen, "chosen", c.row.hovered));
  const auto& p = current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 centre = c.icon.GetCenter();
  const IconLook look = icon_look(c);
  dl->AddCircleFilled(centre, kIcon / 2, to_u32(look.fill), 24);
  dl->AddCircle(centre, kIcon / 2 - look.outline_width / 2, to_u32(chosen ? p.accent : look.outline), 24,
                chosen ? 1.5f : look.outline_width);
  if (chosen) dl->AddCircleFilled(centre, kMark / 2, to_u32(p.accent), 16);
  return c.row.clicked;
}

bool check_box(std::string_view label, bool& checked) {
  // Inside ImGui::BeginDisabled a box shows but never changes.
  const bool enabled = (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  const Choice c = choice_row(label, app::TextCut::End);
  if (!c.row.visible) return false;
  const bool clicked = enabled && c.row.clicked;
  if (clicked) checked = !checked;
  probe_rect("check_box", label, c.row.rect.Min, c.row.rect.Max, enabled,
             probe_state(checked, "checked", c.row.hovered));
  const auto& p = current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (checked) {
    dl->AddRectFilled(c.icon.Min, c.icon.Max, to_u32(c.row.hovered || c.row.held ? p.accent_hover : p.accent),
                      kBoxRounding);
    // The tick spans the inner square.
    const ImVec2 centre = c.icon.GetCenter();
    const ImVec2 mark_min(centre.x - kMark / 2, centre.y - kMark / 2);
    const ImVec2 points[3] = {ImVec2(mark_min.x, mark_min.y + kMark * 0.55f),
                              ImVec2(mark_min.x + kMark * 0.38f, mark_min.y + kMark * 0.9f),
                              ImVec2(mark_min.x + kMark, mark_min.y + kMark * 0.1f)};
    dl->AddPolyline(points, 3, to_u32(p.on_accent), ImDrawFlags_None, 1.75f);
  } else {
    const IconLook look = icon_look(c);
    dl->AddRectFilled(c.icon.Min, c.icon.Max, to_u32(look.fill), kBoxRounding);
    const float inset = look.outline_width / 2;
    dl->AddRect(ImVec2(c.icon.Min.x + inset, c.icon.Min.y + inset), ImVec2(c.icon.Max.x - inset, c.icon.Max.y - inset),
                to_u32(look.outline), kBoxRounding, ImDrawFlags_None, look.outline_width);
  }
  return clicked;
}

void begin_keyboard_frame() {
  keyboard().ring.begin_frame();
  keyboard().scope = false;
  keyboard().typing_at_start = field_typing_now();
}

void set_keyboard_layers(std::size_t count) { keyboard().ring.set_layers(count); }

void set_keyboard_scope(bool joins, EnterRule enter) {
  keyboard().scope = joins;
  keyboard().enter = joins ? enter : EnterRule::Buttons;
}

void keyboard_starts_on_last() {
  if (keyboard().scope) keyboard().ring.start_on_last();
}

void end_keyboard_frame() {
  using app::FocusMove;
  const ImGuiIO& io = ImGui::GetIO();
  FocusMove move = FocusMove::None;
  if (key_pressed(ImGuiKey_Tab, true) && !io.KeyCtrl) {
    move = io.KeyShift ? FocusMove::Previous : FocusMove::Next;
  } else if (!field_typing()) {
    if (key_pressed(ImGuiKey_LeftArrow, true) || key_pressed(ImGuiKey_UpArrow, true)) move = FocusMove::ArrowBack;
    if (key_pressed(ImGuiKey_RightArrow, true) || key_pressed(ImGuiKey_DownArrow, true)) move = FocusMove::ArrowOn;
  }
  keyboard().scope = false;
  keyboard().ring.end_frame(move);
  // The keyboard went somewhere (a key, or a dialog that closed gave it back): the next
  // frame shows it there.
  if (move != FocusMove::None || keyboard().ring.moved_to() != 0) request_repaint_within(0);
}

app::FocusRing& focus_ring() { return keyboard().ring; }

bool dialog_enter_pressed() {
  const Keyboard& k = keyboard();
  return k.scope && k.enter == EnterRule::Primary && !k.ring.opening() && !field_typing() && enter_pressed() &&
         k.ring.focused_kind() != app::FocusKind::Button;
}

bool escape_key_pressed() { return key_pressed(ImGuiKey_Escape, false); }

void spinner(ImDrawList* draw_list, app::Color32 colour, ImVec2 centre, float radius) {
  for (const auto& spoke : app::spinner_spokes(centre.x, centre.y, radius, ImGui::GetTime())) {
    const ImU32 c = to_u32(colour.scaled(spoke.strength));
    const ImVec2 a(spoke.x0, spoke.y0);
    const ImVec2 b(spoke.x1, spoke.y1);
    draw_list->AddLine(a, b, c, spoke.width);
    draw_list->AddCircleFilled(a, spoke.width / 2, c);
    draw_list->AddCircleFilled(b, spoke.width / 2, c);
  }
  request_repaint_within(app::kSpinnerRepaintSeconds);
}

void themed_tooltip(std::string_view text) {
  const auto& p = current_palette();
  // The toolkit's own frame is left out: the shadow must lie under the fill, in the
  // tooltip's own draw list, and out past its edges.
  // A tooltip is framed with the pop-ups' border size, not the windows'.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 6));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginTooltip();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect rect = window->Rect();
  if (!window->Hidden) {
    ImDrawList* dl = window->DrawList;
    dl->PushClipRectFullScreen();
    draw_shadow(dl, rect.Min, rect.Max, app::kPopupRounding, current_colors().popup_shadow);
    dl->AddRectFilled(rect.Min, rect.Max, to_u32(p.card), app::kPopupRounding);
    dl->AddRect(rect.Min, rect.Max, to_u32(p.hairline), app::kPopupRounding, 0, 1.0f);
    dl->PopClipRect();
  }
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(p.text));
  std::string storage;
  const std::string_view drawn = as_drawn(text, storage);
  ImGui::TextUnformatted(drawn.data(), drawn.data() + drawn.size());
  ImGui::PopStyleColor();
  ImGui::EndTooltip();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  probe_rect("tooltip", text, rect.Min, rect.Max, true);
}

void wrapped_text(std::string_view text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float wrap_pos = window->DC.TextWrapPos;
  // The toolkit's own wrapping breaks after full stops and commas: lines are broken here
  // and drawn unwrapped.
  ImGui::PushTextWrapPos(-1.0f);
  ImFont* f = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  if (wrap_pos < 0) {
    std::string joined;
    std::string_view drawn = text;
    if (has_right_to_left(text)) {
      std::vector<std::string_view> paragraphs;
      for (std::size_t start = 0;;) {
        const std::size_t feed = text.find('\n', start);
        paragraphs.push_back(text.substr(start, feed == std::string_view::npos ? feed : feed - start));
        if (feed == std::string_view::npos) break;
        start = feed + 1;
      }
      joined = visual_lines(text, paragraphs);
      drawn = joined;
    }
    need_glyphs(drawn);
    ImGui::TextUnformatted(drawn.data(), drawn.data() + drawn.size());
  } else {
    // Lines are broken on the logical text, measured as they will be drawn.
    const bool reorder = has_right_to_left(text);
    std::string storage;
    const auto lines = app::wrap_lines(text, ImGui::CalcWrapWidthForPos(window->DC.CursorPos, wrap_pos),
                                       [&](std::string_view t) {
                                         return visual_width(f, size, reorder ? visual_order(t, storage) : t);
                                       });
    const std::string joined = visual_lines(text, lines);
    need_glyphs(joined);
    ImGui::TextUnformatted(joined.data(), joined.data() + joined.size());
    // Where a text was broken, for the tests and the snapshots.
    if (lines.size() > 1 && item_probe() != nullptr) {
      const ImVec2 at = ImGui::GetItemRectMin();
      const float line_height = ImGui::GetTextLineHeight();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const float top = at.y + line_height * static_cast<float>(i);
        const float width = visual_width(f, size, reorder ? visual_order(lines[i], storage) : lines[i]);
        probe_rect("line", lines[i], ImVec2(at.x, top), ImVec2(at.x + width, top + line_height), true);
      }
    }
  }
  ImGui::PopTextWrapPos();
}

void label(app::FontFace face, app::Color32 colour, std::string_view text) {
  ImFont* f = font(face);
  const float size = face.size;
  ImGui::PushFont(f);
  const bool scaled = f->FontSize != size;
  if (scaled) ImGui::SetWindowFontScale(size / f->FontSize);
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
  wrapped_text(text);
  ImGui::PopStyleColor();
  if (scaled) ImGui::SetWindowFontScale(1);
  ImGui::PopFont();
}

void unwrapped_label(app::FontFace face, app::Color32 colour, std::string_view text) {
  ImGui::PushTextWrapPos(-1.0f);
  label(face, colour, text);
  ImGui::PopTextWrapPos();
}

// A label cut to one line of at most `max_width` in that face, where `cut` says: outside
// text (an Apple ID, a team's name, a file name) never wraps or runs under its neighbours.
void one_line_label(app::FontFace face, app::Color32 colour, std::string_view text, float max_width,
                    app::TextCut cut) {
  const std::string shown = one_line(font(face), text, max_width, cut);
  unwrapped_label(face, colour, shown);
  probe_last_item("text", shown, true);
}

void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

void draw_text(ImDrawList* draw_list, ImFont* f, ImVec2 at, ImU32 colour, std::string_view text) {
  std::string storage;
  const std::string_view drawn = as_drawn(text, storage);
  draw_list->AddText(f, f->FontSize, at, colour, drawn.data(), drawn.data() + drawn.size());
}

ImVec2 text_size(ImFont* f, std::string_view text) {
  std::string storage;
  const std::string_view drawn = visual_order(text, storage);
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, drawn.data(), drawn.data() + drawn.size());
}

float text_width(app::FontFace face, std::string_view text) {
  std::string storage;
  return std::ceil(visual_width(font(face), face.size, visual_order(text, storage)));
}

std::string one_line(ImFont* f, std::string_view text, float max_width, app::TextCut cut) {
  ImGui::PushFont(f);
  std::string storage;
  std::string out = app::cut_to_width(text, cut, max_width, [&](std::string_view t) {
    const std::string_view drawn = visual_order(t, storage);
    return ImGui::CalcTextSize(drawn.data(), drawn.data() + drawn.size()).x;
  });
  ImGui::PopFont();
  return out;
}

void secondary_text(std::string_view text) {
  coloured_label(font(app::type::kLead), current_palette().text_secondary, text);
}

void accent_caption(std::string_view text) {
  coloured_label(font(app::type::kCaption), current_palette().accent, text);
}

void two_tone_heading(std::string_view first, std::optional<std::string_view> second, float size) {
  ImFont* f = font(FontWeight::Bold, size);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  coloured_label(f, current_palette().text, first);
  if (second) coloured_label(f, current_palette().accent, *second);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void request_repaint_within(double seconds) {
  auto& r = repaint_request();
  if (!r || seconds < *r) r = seconds;
}

std::optional<double> take_repaint_request() { return std::exchange(repaint_request(), std::nullopt); }

// ---- Rows, pictures and pills --------------------------------------------------------

namespace {

// The segment an arrow key picks on a focused control: the one before or after the
// selected one, when there is one.
std::optional<std::size_t> keyboard_segment(bool focused, std::size_t selected, std::size_t count) {
  if (!focused || ImGui::GetActiveID() != 0) return std::nullopt;
  const auto pressed = [](ImGuiKey a, ImGuiKey b) {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(a)) || ImGui::IsKeyPressed(ImGui::GetKeyIndex(b));
  };
  if (pressed(ImGuiKey_LeftArrow, ImGuiKey_UpArrow) && selected > 0 && selected - 1 < count) return selected - 1;
  if (pressed(ImGuiKey_RightArrow, ImGuiKey_DownArrow) && selected + 1 < count) return selected + 1;
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> segmented_control(std::string_view id, std::span<const std::string_view> labels,
                                             std::size_t selected) {
  const auto& p = current_palette();
  const bool dark = theme_is_dark();
  ImFont* f = font(app::type::kControl);
  std::vector<float> widths;
  for (auto text : labels) widths.push_back(text_size(f, text).x);
  const app::SegmentGeometry geometry = app::segment_geometry(widths);

  ImGui::PushID(id.data(), id.data() + id.size());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 pill_end(at.x + geometry.pill_width, at.y + app::SegmentGeometry::kPillHeight);
  const app::ThemeColors& extra = current_colors();
  dl->AddRectFilled(at, pill_end, to_u32(extra.segment_track), 10);
  // One stop of the keyboard's ring for the whole control; the arrows pick the segment.
  const ImGuiID control = ImGui::GetID("segments");
  const KeyControl keys = key_control(control, app::FocusKind::Segments, at, pill_end, id);
  std::optional<std::size_t> clicked = keyboard_segment(keys.focused, selected, labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const ImVec2 min(at.x + geometry.segment_left(i), at.y + app::SegmentGeometry::kInset);
    const ImVec2 max(min.x + geometry.segment_width, min.y + app::SegmentGeometry::kSegmentHeight);
    ImGui::SetCursorScreenPos(min);
    ImGui::PushID(static_cast<int>(i));
    const bool pressed = ImGui::InvisibleButton("segment", ImVec2(geometry.segment_width, app::SegmentGeometry::kSegmentHeight));
    ImGui::PopID();
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const bool is_selected = i == selected;
    if (is_selected) {
      dl->AddRectFilled(min, max, to_u32(extra.segment_selected), 8);
      if (!dark) dl->AddRect(min, max, to_u32(p.hairline), 8, 0, 1.0f);
    } else if (hovered) {
      dl->AddRectFilled(min, max, to_u32(p.hairline), 8);
    }
    const ImVec2 size = text_size(f, labels[i]);
    draw_text(dl, f, ImVec2(min.x + (geometry.segment_width - size.x) / 2, min.y + (max.y - min.y - size.y) / 2),
              to_u32(p.text), labels[i]);
    std::string state = is_selected ? "selected" : "";
    if (hovered) state += state.empty() ? "hovered" : " hovered";
    probe_last_item("segment", labels[i], true, state);
    if (pressed) clicked_into(control);
    if (pressed && !is_selected) clicked = i;
  }
  if (keys.outline) focus_outline(at, pill_end, 10);
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(geometry.pill_width, app::SegmentGeometry::kPillHeight));
  ImGui::PopID();
  return clicked;
}

bool file_row(std::string_view label, const std::optional<std::string>& file_name, std::string_view placeholder,
              float width) {
  const auto& p = current_palette();
  const ImGuiStyle& style = ImGui::GetStyle();
  ImFont* name_font = font(app::type::kBody);
  ImFont* choose_font = font(app::type::kControl);
  const ImVec2 choose = text_size(choose_font, "Choose");

  ImGui::PushID(label.data(), label.data() + label.size());
  bool clicked = ImGui::InvisibleButton("file", ImVec2(std::max(width, 1.0f), kFileRowHeight));
  ImGui::PopID();
  const ImGuiID id = ImGui::GetItemID();
  if (clicked || ImGui::IsItemActive()) clicked_into(id);
  const KeyControl keys = key_control(id, app::FocusKind::Button, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), label);
  clicked |= keys.activated;
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, ImGui::GetColorU32(hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg),
                    style.FrameRounding);
  dl->AddRect(min, max, to_u32(hovered ? p.border : p.hairline), style.FrameRounding, 0, 1.0f);
  probe_last_item("file_row", label, true, hovered ? "hovered" : "");

  const std::string shown = file_name ? one_line(name_font, *file_name, std::max(width - choose.x - 30, 20.0f),
                                                           app::TextCut::FileName)
                                      : std::string(placeholder);
  const ImVec2 name_at(min.x + 10, min.y + (kFileRowHeight - name_font->FontSize) / 2);
  draw_text(dl, name_font, name_at, to_u32(file_name ? p.text : p.text_secondary), shown);
  const ImVec2 choose_at(max.x - 10 - choose.x, min.y + (kFileRowHeight - choose.y) / 2);
  draw_text(dl, choose_font, choose_at, to_u32(p.accent), "Choose");
  const float name_width = text_size(name_font, shown).x;
  probe_rect("text", shown, name_at, ImVec2(name_at.x + name_width, name_at.y + name_font->FontSize), true);
  if (keys.outline) focus_outline(min, max, style.FrameRounding);
  probe_rect("text", "Choose", choose_at, ImVec2(choose_at.x + choose.x, choose_at.y + choose.y), true);
  return clicked;
}

namespace {

constexpr float kIconCell = 30;

// The gear of the settings button: a disc, eight teeth and a hub in the cell's background.
void gear(ImDrawList* dl, ImVec2 c, ImU32 colour, ImU32 hub) {
  dl->AddCircleFilled(c, 6.2f, colour, 32);
  for (int k = 0; k < 8; ++k) {
    const float angle = static_cast<float>(k) * std::numbers::pi_v<float> / 4;
    const ImVec2 along(std::cos(angle), std::sin(angle));
    const ImVec2 across(-along.y, along.x);
    const auto at = [&](float distance, float half_width) {
      return ImVec2(c.x + along.x * distance + across.x * half_width, c.y + along.y * distance + across.y * half_width);
    };
    dl->AddQuadFilled(at(5.2f, -1.4f), at(8.4f, -2.0f), at(8.4f, 2.0f), at(5.2f, 1.4f), colour);
  }
  dl->AddCircleFilled(c, 2.5f, hub, 16);
}

}  // namespace

void letter_disc(ImDrawList* dl, ImVec2 centre, float radius, app::Color32 fill, std::string_view letter, ImFont* f,
                 app::Color32 colour) {
  dl->AddCircleFilled(centre, radius, to_u32(fill), 48);
  const ImVec2 size = text_size(f, letter);
  draw_text(dl, f, ImVec2(std::floor(centre.x - size.x / 2), std::floor(centre.y - size.y / 2)), to_u32(colour), letter);
}

void disc_image(const Picture& picture, ImVec2 min, ImVec2 max) {
  if (picture.texture == nullptr) return;
  // The middle square of the picture, as texture coordinates.
  ImVec2 uv0(0, 0);
  ImVec2 uv1(1, 1);
  const float w = picture.size.x;
  const float h = picture.size.y;
  if (w > 0 && h > 0 && w != h) {
    const float side = std::min(w, h);
    uv0 = ImVec2((w - side) / 2 / w, (h - side) / 2 / h);
    uv1 = ImVec2(1 - uv0.x, 1 - uv0.y);
  }
  const float rounding = std::min((max.x - min.x) / 2, 255.0f);
  ImGui::GetWindowDrawList()->AddImageRounded(picture.texture, min, max, uv0, uv1, IM_COL32_WHITE, rounding);
}

void avatar(std::string_view name, const std::optional<Picture>& picture) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(40, 40));
  const ImVec2 end(at.x + 40, at.y + 40);
  if (picture) {
    disc_image(*picture, at, end);
    return;
  }
  const auto& p = current_palette();
  letter_disc(ImGui::GetWindowDrawList(), ImVec2(at.x + 20, at.y + 20), 20, p.accent, app::avatar_letter(name),
              font(app::type::kTitle), p.on_accent);
}

Response icon_button(std::string_view id, const std::optional<Picture>& picture, bool badge) {
  const auto& p = current_palette();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushID(id.data(), id.data() + id.size());
  Response out;
  out.clicked = ImGui::InvisibleButton("icon", ImVec2(kIconCell, kIconCell));
  out.hovered = ImGui::IsItemHovered();
  ImGui::PopID();

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + kIconCell, at.y + kIconCell);
  const ImVec2 centre(at.x + kIconCell / 2, at.y + kIconCell / 2);
  const app::Color32 hover_fill = current_colors().icon_button_hovered;
  if (out.hovered) dl->AddRectFilled(at, end, to_u32(hover_fill), 8);
  const app::Color32 icon = out.hovered ? p.text : p.text_secondary;
  if (picture && picture->texture != nullptr) {
    // Fitted into 17 by 17 points, keeping its shape.
    const float w = std::max(picture->size.x, 1.0f);
    const float h = std::max(picture->size.y, 1.0f);
    const float scale = 17 / std::max(w, h);
    const ImVec2 half(w * scale / 2, h * scale / 2);
    dl->AddImage(picture->texture, ImVec2(centre.x - half.x, centre.y - half.y),
                 ImVec2(centre.x + half.x, centre.y + half.y), ImVec2(0, 0), ImVec2(1, 1), to_u32(icon));
  } else {
    const app::Color32 hub = out.hovered ? hover_fill : current_colors().gear_hub;
    gear(dl, centre, to_u32(icon), to_u32(hub));
  }
  if (badge) dl->AddCircleFilled(ImVec2(end.x - 6, at.y + 6), 3.2f, to_u32(p.accent), 16);
  return out;
}

}  // namespace corvane::gui
