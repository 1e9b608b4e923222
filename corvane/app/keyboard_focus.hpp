#pragma once
// Reaching the dialogs' controls from the keyboard, without the toolkit: the ring of
// controls in the order a frame drew them, which one has the keyboard, how Tab, Shift+Tab
// and the arrow keys move it, and which field of the settings sheet's forms takes the
// keyboard first. corvane/gui/widgets registers its controls here.
//
//   ring.begin_frame();
//   ring.add(id, FocusKind::Button);       // every control, in reading order
//   ring.end_frame(FocusMove::Next);       // the frame's Tab: the next control has it
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>


namespace corvane::app {

using FocusId = std::uint32_t;

// How a control answers the keyboard: a button (links and file rows too) takes Enter and
// Space, a choice (check box, radio) takes Space, a field takes the typing, a segmented
// control moves with the arrows.
enum class FocusKind { Button, Choice, Field, Segments };

// What a frame's keys ask of the ring: Tab, Shift+Tab, an arrow back (left, up) or on.
enum class FocusMove { None, Next, Previous, ArrowBack, ArrowOn };

class FocusRing {
 public:
  // A new frame: the controls drawn in it are counted afresh.
  void begin_frame();
  // A control drawn this frame, in reading order. Controls sharing a nonzero `group` (a
  // radio group) are moved through with the arrows, the one reached being chosen.
  void add(FocusId id, FocusKind kind, int group = 0);
  // After the frame: applies its keys to the controls it drew. Focus on a control that
  // was not drawn is dropped (its dialog went); Tab then starts at the first control and
  // Shift+Tab at the last.
  void end_frame(FocusMove move);

  // The control with the keyboard (0: none).
  FocusId focused() const { return focused_; }
  // Whether its outline shows: focus the keyboard moved shows it, a click does not.
  bool visible() const { return visible_; }
  // The control the last end_frame moved the keyboard to (0: it moved nowhere): a field
  // takes the typing then, a control out of view is scrolled in.
  FocusId moved_to() const { return moved_to_; }
  // Whether that was the keyboard coming back (a dialog closed, a field kept it after
  // Enter) rather than moving on: a field it comes back to goes on where it was.
  bool returned() const { return returned_; }
  // The radio the arrows moved to: it is chosen in the next frame.
  FocusId arrow_chosen() const { return arrow_chosen_; }
  // The kind of the focused control as last drawn.
  std::optional<FocusKind> focused_kind() const;

  // A click or the program gave the control the keyboard.
  void focus(FocusId id, bool visible);
  void clear();

  // The dialogs open in this frame, stacked (the sheet is one, a dialog over it two),
  // said before its controls are drawn. A dialog that opens keeps the keyboard of the
  // controls under it aside and starts with none; one that closed gives it back at the
  // end of the frame: to the control that had it, or, when that is gone, to the first
  // field drawn (where none had it, to none).
  void set_layers(std::size_t count);
  // The topmost dialog was answered in this frame: the next frame draws the one under it
  // (which gets the keyboard back) or another in its place (which starts afresh).
  void close_top();
  // The topmost dialog's first frame: its keys were pressed before it showed, so none of
  // its controls takes them.
  bool opening() const { return opening_; }
  // In a dialog's first frame, the control drawn last has the keyboard (its outline
  // shows as it did under the dialog): the safe answer of a dialog that lowers a check
  // or revokes something.
  void start_on_last();
  // A field let go of the typing on Enter: it takes it again in the next frame, unless
  // the keyboard moves on.
  void keep(FocusId id);

 private:
  struct Entry {
    FocusId id;
    FocusKind kind;
    int group;
  };
  struct Kept {
    FocusId id;
    bool visible;
  };
  std::vector<Entry> drawn_;
  std::vector<Entry> last_drawn_;
  FocusId focused_ = 0;
  FocusId moved_to_ = 0;
  FocusId arrow_chosen_ = 0;
  FocusId keep_ = 0;
  bool visible_ = false;
  bool returned_ = false;
  bool opening_ = false;
  std::vector<Kept> under_;           // the keyboard of each dialog under the topmost
  std::optional<Kept> give_back_;     // a closed dialog's: for the one under it
  bool give_back_this_frame_ = false; // that one is drawn in this frame
};

// The fields of the sheet's signing forms that take the keyboard when the form shows.
enum class SheetField { AppleId, Password, P12Password };

// The first empty field of the form shown: the sign-in form's Apple ID, else its
// password; the certificate form's .p12 password (its only field). None for the account
// row, and when the certificate form's password is typed already. `apple_id` is the one
// the sign-in would get (signing::sign_in_apple_id): blanks only count as empty.
std::optional<SheetField> first_empty_field(bool certificate_form, bool sign_in_form, std::string_view apple_id,
                                            std::string_view p12_password);

}  // namespace corvane::app
