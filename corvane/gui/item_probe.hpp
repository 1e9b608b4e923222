#pragma once
// A record of what the widgets drew in a frame: kind, label, screen rectangle, whether it
// was enabled and its state. Tests click widgets by their label through it and the
// snapshot tool writes it beside each picture; the product installs none, and then the
// widgets record nothing.
//
//   gui::ItemProbe probe;
//   gui::install_item_probe(&probe);
//   gui::update(app, images, state);            // clears the probe, then records
//   const gui::ProbedItem* install = probe.find("Install Halvex", "button");
#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::gui {

struct ProbedItem {
  std::string kind;   // "button", "link", "field", "row", "radio", "check_box", "card", "chip", ...
  std::string label;  // what the user reads on it (a field: its hint)
  ImVec2 min, max;    // screen rectangle
  bool enabled = true;
  std::string state;  // words such as "selected", "checked", "chosen", "hovered", space-separated

  ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
  bool has_state(std::string_view word) const;
};

class ItemProbe {
 public:
  void clear() { items_.clear(); }
  void record(ProbedItem item) { items_.push_back(std::move(item)); }
  const std::vector<ProbedItem>& items() const { return items_; }
  // The last item recorded with that label (and that kind, unless empty), or null.
  const ProbedItem* find(std::string_view label, std::string_view kind = {}) const;
  // Every item as a JSON array of {kind, label, min:[x,y], max:[x,y], enabled, state}.
  std::string to_json() const;

 private:
  std::vector<ProbedItem> items_;
};

// The probe the widgets record into; null records nothing. Window thread only.
void install_item_probe(ItemProbe* probe);
ItemProbe* item_probe();

// Records the rectangle of ImGui's last item, or the one given, when a probe is installed.
void probe_last_item(std::string_view kind, std::string_view label, bool enabled, std::string_view state = {});
void probe_rect(std::string_view kind, std::string_view label, ImVec2 min, ImVec2 max, bool enabled,
                std::string_view state = {});

}  // namespace corvane::gui
