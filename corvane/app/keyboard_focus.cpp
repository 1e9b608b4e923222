/*
 * Settles keyboard focus once per frame, holding it as an id so a control that vanishes leaves
 * nothing dangling. Controls register between begin_frame and end_frame; end_frame then gives back
 * a closed dialog's focus, drops focus from a control that was not drawn, and last applies Tab or
 * an arrow. set_layers and close_top put the focus under a dialog on under_ and bring it back
 * through give_back_. first_empty_field stands apart and shares no state.
 */
#include "corvane/app/keyboard_focus.hpp"

#include <algorithm>
#include <utility>

namespace corvane::app {

void FocusRing::begin_frame() {
  drawn_.clear();
  // A dialog answered last frame: the one under it is drawn in this one.
  if (give_back_) give_back_this_frame_ = true;
}

void FocusRing::add(FocusId id, FocusKind kind, int group) {
  // 0 means no control: an entry with that id would match focused_ while nothing has the keyboard.
  if (id == 0) return;
  // A control drawn twice in one frame (a probe's second look) keeps its first place.
  if (std::any_of(drawn_.begin(), drawn_.end(), [&](const Entry& e) { return e.id == id; })) return;
  drawn_.push_back({id, kind, group});
}

std::optional<FocusKind> FocusRing::focused_kind() const {
  // This frame's list comes first; a control not yet added to it is still found where the last
  // frame drew it.
  for (const auto* list : {&drawn_, &last_drawn_}) {
    for (const Entry& e : *list) {
      if (e.id == focused_) return e.kind;
    }
  }
  return std::nullopt;
}

void FocusRing::end_frame(FocusMove move) {
  moved_to_ = 0;
  arrow_chosen_ = 0;
  if (keep_ != 0 && keep_ == focused_) moved_to_ = keep_;
  keep_ = 0;
  returned_ = moved_to_ != 0;
  opening_ = false;
  // Nothing to give back where no control had the keyboard when the dialog opened.
  if (give_back_ && give_back_this_frame_ && give_back_->id != 0) {
    const Kept back = *std::exchange(give_back_, std::nullopt);
    auto to = std::find_if(drawn_.begin(), drawn_.end(), [&](const Entry& e) { return e.id == back.id; });
    if (to == drawn_.end()) {
      to = std::find_if(drawn_.begin(), drawn_.end(), [](const Entry& e) { return e.kind == FocusKind::Field; });
    }
    if (to != drawn_.end()) {
      focused_ = moved_to_ = to->id;
      visible_ = back.visible;
      returned_ = true;
    }
  }
  // Spent even if the id was 0, so a later frame can't act on it.
  if (give_back_this_frame_) give_back_.reset();
  give_back_this_frame_ = false;
  // Looked up after the give-back, so a Tab in the same frame moves on from the restored control.
  const auto at = std::find_if(drawn_.begin(), drawn_.end(), [&](const Entry& e) { return e.id == focused_; });
  if (at == drawn_.end()) focused_ = 0;
  const auto count = static_cast<std::ptrdiff_t>(drawn_.size());
  if (count > 0 && (move == FocusMove::Next || move == FocusMove::Previous)) {
    std::ptrdiff_t next = 0;
    if (at == drawn_.end()) {
      next = move == FocusMove::Next ? 0 : count - 1;
    } else {
      const std::ptrdiff_t here = at - drawn_.begin();
      // Adding count - 1 steps back without a negative remainder: of 3 controls, Previous from 0
      // gives (0 + 2) % 3 = 2.
      next = (here + (move == FocusMove::Next ? 1 : count - 1)) % count;
    }
    focused_ = moved_to_ = drawn_[static_cast<std::size_t>(next)].id;
    visible_ = true;
    returned_ = false;
  } else if (at != drawn_.end() && at->group != 0 && (move == FocusMove::ArrowBack || move == FocusMove::ArrowOn)) {
    // Within the group, in drawing order, round its ends.
    std::vector<FocusId> group;
    std::size_t here = 0;
    for (const Entry& e : drawn_) {
      if (e.group != at->group) continue;
      if (e.id == at->id) here = group.size();
      group.push_back(e.id);
    }
    const std::size_t next = (here + (move == FocusMove::ArrowOn ? 1 : group.size() - 1)) % group.size();
    focused_ = moved_to_ = arrow_chosen_ = group[next];
    visible_ = true;
    returned_ = false;
  }
  last_drawn_.swap(drawn_);
}

void FocusRing::focus(FocusId id, bool visible) {
  focused_ = id;
  visible_ = visible;
}

void FocusRing::clear() {
  focused_ = moved_to_ = arrow_chosen_ = keep_ = 0;
  visible_ = false;
}

void FocusRing::set_layers(std::size_t count) {
  // When several dialogs close at once, the last one popped wins: the focus from under the lowest
  // of them.
  while (under_.size() > count) {
    give_back_ = under_.back();
    under_.pop_back();
    give_back_this_frame_ = true;
  }
  while (under_.size() < count) {
    // Over a dialog that was answered last frame, the new one keeps aside what that one
    // would have given back.
    under_.push_back(give_back_.value_or(Kept{focused_, visible_}));
    give_back_.reset();
    focused_ = moved_to_ = arrow_chosen_ = keep_ = 0;
    opening_ = true;
  }
}

void FocusRing::close_top() {
  if (under_.empty()) return;
  give_back_ = under_.back();
  under_.pop_back();
  // The answered dialog still owns this frame; begin_frame arms the give-back for the next one.
  give_back_this_frame_ = false;
  focused_ = moved_to_ = arrow_chosen_ = keep_ = 0;
}

void FocusRing::start_on_last() {
  // Has to run after the dialog's controls are added and before end_frame, which clears opening_.
  if (opening_ && !drawn_.empty()) focused_ = drawn_.back().id;
}

void FocusRing::keep(FocusId id) { keep_ = id; }

std::optional<SheetField> first_empty_field(bool certificate_form, bool sign_in_form, std::string_view apple_id,
                                            std::string_view p12_password) {
  if (certificate_form) return p12_password.empty() ? std::optional(SheetField::P12Password) : std::nullopt;
  if (!sign_in_form) return std::nullopt;
  return apple_id.empty() ? SheetField::AppleId : SheetField::Password;
}

}  // namespace corvane::app
