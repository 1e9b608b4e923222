#pragma once
// Which glyphs the font atlas holds and where each comes from. The atlas starts with the
// ranges the window's own words use and the replacement glyph U+FFFD; a code point of an
// outside text (a device name, a team, a typed Apple ID, a log line) is added when a text
// that needs it first appears: from the embedded interface font when it has it, else from
// a desktop font that fontconfig finds for it. A code point no usable font has stays out
// and is drawn as U+FFFD, as is any beyond U+FFFF (the toolkit's characters are 16-bit).
#include <imgui.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corvane/app/theme_values.hpp"

namespace corvane::gui {

// One face of a desktop font file.
struct FallbackFace {
  std::string path;
  int index = 0;  // the face within a collection
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// One desktop font and the code points the atlas takes from it. A heavier face of its
// family, where the desktop has one, draws them in the interface font's heavier weights,
// so that a bold title's Hebrew is bold beside its Latin; the regular face stands in for
// what the heavier one lacks.
struct FallbackFont {
  std::string path;
  int index = 0;  // the face within a collection
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::set<char32_t> code_points;
  std::map<app::FontWeight, FallbackFace> heavier;  // only weights whose face differs
};

// Finds a font for a code point the interface font lacks; none when no usable one has it.
// The desktop's is fontconfig; tests may put another in its place.
class FontFinder {
 public:
  virtual ~FontFinder() = default;
  struct Found {
    std::string path;
    int index = 0;
  };
  virtual std::optional<Found> find(char32_t code_point) = 0;
  // Whether the font at that path and index has the code point.
  virtual bool covers(const Found& font, char32_t code_point) = 0;
  // The face of that font's family that the desktop matches to the OpenType weight, when
  // it is another face than the font itself; none when the family has no other.
  virtual std::optional<Found> weighted(const Found& font, int opentype_weight) {
    (void)font;
    (void)opentype_weight;
    return std::nullopt;
  }
};

// Scalable, monochrome fonts (the rasteriser draws no colour bitmaps) through fontconfig,
// best match for a sans-serif interface first.
std::unique_ptr<FontFinder> fontconfig_finder();

class GlyphSources {
 public:
  GlyphSources(std::span<const std::uint8_t> interface_font, std::unique_ptr<FontFinder> finder);

  // Notes the code points of `utf8` the atlas has not been asked for before. Cheap for
  // text already seen: ASCII and known code points are skipped.
  void need(std::string_view utf8);
  bool pending() const { return !waiting_.empty(); }
  // Finds a source for each noted code point; true when the atlas gained any (it must be
  // rebuilt).
  bool resolve();

  // The toolkit's zero-terminated range pairs: the interface font's (base and added),
  // and one fallback's.
  std::vector<ImWchar> interface_ranges() const;
  static std::vector<ImWchar> ranges_of(const std::set<char32_t>& code_points);
  const std::vector<FallbackFont>& fallbacks() const { return fallbacks_; }
  // Whether the atlas will hold the code point (from any font).
  bool holds(char32_t code_point) const;

 private:
  bool place(char32_t code_point);
  void add_fallback(const FontFinder::Found& found, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                    char32_t code_point);
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_of(const std::string& path) const;

  std::set<char32_t> interface_has_;     // the embedded font's whole map
  std::set<char32_t> interface_added_;   // of those, taken beyond the base ranges
  std::vector<FallbackFont> fallbacks_;
  std::unordered_set<char32_t> seen_;    // asked for before, found or not
  std::vector<char32_t> waiting_;
  std::unique_ptr<FontFinder> finder_;
};

}  // namespace corvane::gui
