// The desktop user's picture (~/.face and the like), whatever file lies there, through the
// image decoder the account card uses: it decodes into an image no larger than the bound
// with four bytes a pixel, or into none; nothing may abort.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvane/gui/images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto image = corvane::gui::decode_image(std::span<const std::uint8_t>(data, size));
  if (!image) return 0;
  if (image->width <= 0 || image->height <= 0 || image->width > corvane::gui::kMaxImageSide ||
      image->height > corvane::gui::kMaxImageSide)
    std::abort();
  if (image->pixels.size() != static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4)
    std::abort();
  return 0;
}
