/*
 * Collects what widgets report into the installed probe and lets callers look items up or write
 * them out as JSON. The probe is a plain pointer, not owned here, so it has to stay alive until
 * another or null is installed.
 */
#include "corvane/gui/item_probe.hpp"

#include <nlohmann/json.hpp>

namespace corvane::gui {

namespace {

ItemProbe* g_probe = nullptr;

}  // namespace

// Compares whole words: "checked" is not found in "unchecked".
bool ProbedItem::has_state(std::string_view word) const {
  std::string_view rest = state;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (rest.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

const ProbedItem* ItemProbe::find(std::string_view label, std::string_view kind) const {
  // Goes backwards so that the latest item wins. The pointer returned aims into the vector and
  // holds only until the next record() or clear().
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->label == label && (kind.empty() || it->kind == kind)) return &*it;
  }
  return nullptr;
}

std::string ItemProbe::to_json() const {
  // The ordered form keeps the keys as written below instead of sorting them.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ProbedItem& item : items_) {
    out.push_back({{"kind", item.kind},
                   {"label", item.label},
                   {"min", {item.min.x, item.min.y}},
                   {"max", {item.max.x, item.max.y}},
                   {"enabled", item.enabled},
                   {"state", item.state}});
  }
  // Labels are outside text: replace what is not UTF-8 rather than fail.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void install_item_probe(ItemProbe* probe) { g_probe = probe; }
ItemProbe* item_probe() { return g_probe; }

void probe_rect(std::string_view kind, std::string_view label, ImVec2 min, ImVec2 max, bool enabled,
                std::string_view state) {
  if (g_probe == nullptr) return;
  g_probe->record(ProbedItem{std::string(kind), std::string(label), min, max, enabled, std::string(state)});
}

void probe_last_item(std::string_view kind, std::string_view label, bool enabled, std::string_view state) {
  // Checked here too, so that ImGui is not asked for the rectangle in vain.
  if (g_probe == nullptr) return;
  probe_rect(kind, label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled, state);
}

}  // namespace corvane::gui
