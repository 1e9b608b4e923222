#pragma once
// The window's layout formulas, in logical points, from the screen's width W and height H.
// The screens in corvane/gui place their panels and dialogs by these alone.
namespace corvane::app::layout {

struct Size {
  float width = 0;
  float height = 0;
};

struct SidePanelWidths {
  float default_width = 0;  // 0.25 W in 200..260, then into the allowed range
  float min_width = 0;      // 180
  float max_width = 0;      // 0.45 W in 200..420
};
SidePanelWidths side_panel_widths(float screen_width);
// A width the user dragged the splitter to, kept within the allowed range.
float clamp_side_panel_width(float wanted, float screen_width);

struct Margins {
  float left = 0, right = 0, top = 0, bottom = 0;
};
// The central panel's inner margin: 22 left and right below W 760, else 36; 30 top, 12 bottom.
Margins central_margins(float screen_width);

// The column the screens draw in: at most 1080 wide, centred on whole points.
struct Column {
  float width = 0;
  float offset = 0;  // from the left of the available width
};
Column central_column(float available_width);

// The settings sheet: min(clamp(W − 96, 260, 560), W − 64) by min(clamp(H − 162, 120, 520), H − 146).
Size sheet_size(float screen_width, float screen_height);

// The width the prompt modal's body is given: clamp(W − 100, 240, 380).
float prompt_body_width(float screen_width);

// The space above the connect prompt's heading: max(0.28 of the height it has, 24).
float connect_prompt_top_space(float available_height);

// Rounded to the nearest multiple of 1/32 point, as vertical spaces are placed.
float round_to_32nds(float points);

}  // namespace corvane::app::layout
