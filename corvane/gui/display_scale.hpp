#pragma once
// How many pixels the desktop gives one logical point. Every size in the window is in
// points; on a scaled desktop the window opens that many times larger and its text is
// rasterised at the larger size, so it stays sharp.
#include <optional>
#include <string_view>

namespace corvane::gui {

// The X server's resource string's "Xft.dpi" (as `xrdb` sets it), when it has a positive
// number there.
std::optional<float> xft_dpi(std::string_view resources);

// GDK_SCALE when it is a whole number from 1 to 8; else Xft.dpi over 96 (at least 1);
// else 1.
float desktop_scale(const char* gdk_scale, std::optional<std::string_view> x_resources);

}  // namespace corvane::gui
