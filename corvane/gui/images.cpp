/*
 * Turns encoded picture bytes into RGBA pixels and pixels into OpenGL textures that their objects
 * own. Bytes from the embedded images or from elsewhere pass through decode_image() and then the
 * Texture constructor; the font atlas skips decoding and is uploaded straight from the toolkit.
 * Both uploads start with new_texture(), which leaves the new texture bound for the glTexImage2D
 * that follows.
 */
#include "corvane/gui/images.hpp"

#include <GL/gl.h>
#include <GL/glext.h>
#include <imgui.h>
#include <stb_image.h>

#include <cstring>
#include <utility>

#include "corvane/gui/embed.hpp"

CORVANE_EMBED(corvane_icon_png, CORVANE_ASSET_DIR "/icon.png")
CORVANE_EMBED(corvane_tarnwick_mark_png, CORVANE_ASSET_DIR "/tarnwick-mark.png")
CORVANE_EMBED(corvane_halvex_light_png, CORVANE_ASSET_DIR "/halvex-light.png")
CORVANE_EMBED(corvane_halvex_dark_png, CORVANE_ASSET_DIR "/halvex-dark.png")

namespace corvane::gui {

std::optional<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, int max_side) {
  // The decoder takes its length as an int, so a longer input is refused before the cast.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  // The size first, from the header: a huge picture is refused before its pixels exist.
  if (stbi_info_from_memory(data, length, &w, &h, &channels) == 0) return std::nullopt;
  if (w <= 0 || h <= 0 || w > max_side || h > max_side) return std::nullopt;
  // The last argument asks for four channels whatever the file holds; `channels` still reports the
  // file's own count.
  stbi_uc* pixels = stbi_load_from_memory(data, length, &w, &h, &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  // The cast makes the whole product std::size_t: with a larger max_side, 30000 by 30000 by 4 is
  // 3.6 billion, beyond an int.
  RgbaImage image{w, h, std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(pixels);
  return image;
}

std::span<const std::uint8_t> embedded_icon_png() { return {corvane_icon_png, corvane_icon_png_end}; }

std::span<const std::uint8_t> embedded_image_png(std::string_view name) {
  if (name == "tarnwick-mark") return {corvane_tarnwick_mark_png, corvane_tarnwick_mark_png_end};
  if (name == "halvex-light") return {corvane_halvex_light_png, corvane_halvex_light_png_end};
  if (name == "halvex-dark") return {corvane_halvex_dark_png, corvane_halvex_dark_png_end};
  return {};
}

namespace {

GLuint new_texture() {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // The default filter reads mipmaps, and without any the texture would be incomplete and not show
  // its picture.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Rows are packed without padding. Under the default alignment of 4, a one-channel image 510
  // wide would be read as if its rows were 512 bytes long.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  return name;
}

}  // namespace

Texture::Texture(const RgbaImage& image) : name_(new_texture()) {
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.pixels.data());
}

Texture::Texture(Texture&& other) noexcept : name_(std::exchange(other.name_, 0)) {}

Texture& Texture::operator=(Texture&& other) noexcept {
  if (this != &other) {
    // Takes over the present texture and deletes it at the end of the block; self-assignment never
    // gets here.
    Texture old(std::move(*this));
    name_ = std::exchange(other.name_, 0);
  }
  return *this;
}

Texture::~Texture() {
  // Zero stands for no texture: a default-made or moved-from object.
  if (name_ != 0) glDeleteTextures(1, &name_);
}

void* Texture::id() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(name_)); }

Texture load_png_texture(std::span<const std::uint8_t> bytes) {
  if (auto image = decode_image(bytes)) return Texture(*image);
  return Texture(RgbaImage{1, 1, {0, 0, 0, 0}});
}

Texture upload_font_atlas() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
  Texture texture;
  texture.name_ = new_texture();
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
  // Sampled as (1, 1, 1, coverage), exactly what the RGBA form of the atlas holds.
  const GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  atlas->SetTexID(texture.id());
  // Frees the pixels just uploaded, so it has to come after glTexImage2D.
  atlas->ClearTexData();
  return texture;
}

}  // namespace corvane::gui
