#pragma once
// The program's images: the embedded PNGs (icon, maker's mark, Halvex's two images),
// decoding by content, and their OpenGL textures. Decoding needs no GL; the textures need
// the window's context to be current and must go before it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::gui {

// 8-bit RGBA pixels, rows top first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Larger pictures are refused before their pixels are allocated: an avatar or an icon
// never needs them.
inline constexpr int kMaxImageSide = 4096;

// PNG, JPEG and the other usual formats, recognised by content; none when the bytes do
// not decode or a side exceeds `max_side`.
std::optional<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, int max_side = kMaxImageSide);

std::span<const std::uint8_t> embedded_icon_png();
std::span<const std::uint8_t> embedded_image_png(std::string_view name);  // "tarnwick-mark", "halvex-light", "halvex-dark"

// One texture; deleted with the object.
class Texture {
 public:
  Texture() = default;
  explicit Texture(const RgbaImage& image);
  Texture(Texture&& other) noexcept;
  Texture& operator=(Texture&& other) noexcept;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture();

  // The toolkit's handle of it.
  void* id() const;

 private:
  friend Texture upload_font_atlas();
  unsigned name_ = 0;
};

// The bytes decoded into a texture; bytes that do not decode give a 1 by 1 fully
// transparent one instead.
Texture load_png_texture(std::span<const std::uint8_t> bytes);

// Uploads the toolkit's font atlas as one-channel coverage (GL_R8, read as white with that
// alpha), a quarter of the RGBA form, and hands it to the toolkit. The CPU copy is freed.
Texture upload_font_atlas();

}  // namespace corvane::gui
