#include "corvane/gui/prompt_modal.hpp"

#include <imgui.h>

#include "corvane/gui/theme.hpp"

namespace corvane::gui {

void modal_header(std::string_view eyebrow, std::string_view title) {
  accent_caption(eyebrow);
  ImGui::PushFont(font(app::FontWeight::Bold, 20));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(current_palette().text));
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // Space beyond the item spacing, as every vertical space of the screens is counted.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
}

}  // namespace corvane::gui
