// The X server's resource string (whatever `xrdb` or a desktop put there) and GDK_SCALE:
// any text yields a scale of at least one pixel a point and at most a sane bound, never a
// crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/gui/display_scale.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::gui::xft_dpi(text);
  // The first line stands for GDK_SCALE, the rest for the resources.
  const auto end = text.find('\n');
  const std::string gdk_scale(text.substr(0, end));
  const std::string_view resources = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  const float scale = corvane::gui::desktop_scale(gdk_scale.c_str(), resources);
  if (!(scale >= 1 && scale < 10000)) std::abort();
  return 0;
}
