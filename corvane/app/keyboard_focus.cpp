#include "corvane/app/keyboard_focus.hpp"

#include <algorithm>

namespace corvane::app {

void FocusRing::begin_frame() { drawn_.clear(); }

void FocusRing::add(FocusId id, FocusKind kind, int group) {
  if (id == 0) return;
  // A control drawn twice in one frame (a probe's second look) keeps its first place.
  if (std::any_of(drawn_.begin(), drawn_.end(), [&](const Entry& e) { return e.id == id; })) return;
  drawn_.push_back({id, kind, group});
}

std::optional<FocusKind> FocusRing::focused_kind() const {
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
  const auto at = std::find_if(drawn_.begin(), drawn_.end(), [&](const Entry& e) { return e.id == focused_; });
  if (at == drawn_.end()) focused_ = 0;
  const auto count = static_cast<std::ptrdiff_t>(drawn_.size());
  if (count > 0 && (move == FocusMove::Next || move == FocusMove::Previous)) {
    std::ptrdiff_t next = 0;
    if (at == drawn_.end()) {
      next = move == FocusMove::Next ? 0 : count - 1;
    } else {
      const std::ptrdiff_t here = at - drawn_.begin();
      next = (here + (move == FocusMove::Next ? 1 : count - 1)) % count;
    }
    focused_ = moved_to_ = drawn_[static_cast<std::size_t>(next)].id;
    visible_ = true;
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
  }
  last_drawn_.swap(drawn_);
}

void FocusRing::focus(FocusId id, bool visible) {
  focused_ = id;
  visible_ = visible;
}

void FocusRing::clear() {
  focused_ = moved_to_ = arrow_chosen_ = 0;
  visible_ = false;
}

std::optional<SheetField> first_empty_field(bool certificate_form, bool sign_in_form, std::string_view apple_id,
                                            std::string_view p12_password) {
  if (certificate_form) return p12_password.empty() ? std::optional(SheetField::P12Password) : std::nullopt;
  if (!sign_in_form) return std::nullopt;
  return apple_id.empty() ? SheetField::AppleId : SheetField::Password;
}

}  // namespace corvane::app
