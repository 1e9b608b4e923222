/*
 * Decides which code points go into the font atlas and finds a font for each one the interface
 * font lacks. Text enters through need(), which queues code points not seen before; resolve()
 * empties the queue through place(), which tries the interface font, then the fallbacks already
 * loaded, then the finder. The range functions turn the outcome into the pairs the toolkit reads.
 * A code point is marked as seen when it is queued, not when it is found, so one that no font has
 * is searched for once and not with each text that holds it.
 */
#include "corvane/gui/glyphs.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_internal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

namespace corvane::gui {

namespace {

// The window's own words: Latin through Latin Extended-B, Greek, Cyrillic and general
// punctuation (… › – “ ”).
constexpr char32_t kBaseRanges[][2] = {{0x0020, 0x024F}, {0x0370, 0x03FF}, {0x0400, 0x04FF}, {0x2000, 0x206F}};
constexpr char32_t kReplacement = 0xFFFD;
// need() drops anything above this, so the casts to ImWchar in ranges_of() lose nothing; 0x1F600
// cut to 16 bits would become 0xF600, another character.
constexpr char32_t kLastToolkitCodePoint = 0xFFFF;

// Both ends of a range belong to it: U+024F is in, U+0250 is not.
bool in_base(char32_t c) {
  return std::any_of(std::begin(kBaseRanges), std::end(kBaseRanges), [c](const auto& r) { return c >= r[0] && c <= r[1]; });
}

// Every code point the font's character map has.
std::set<char32_t> code_points_of(std::span<const std::uint8_t> font) {
  // The set stays empty when FreeType does not start or cannot read the font; place() then turns
  // to the finder for whatever it is given.
  std::set<char32_t> out;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return out;
  FT_Face face = nullptr;
  // FreeType reads from these bytes without copying them, so they have to outlive the face.
  if (FT_New_Memory_Face(library, font.data(), static_cast<FT_Long>(font.size()), 0, &face) == 0) {
    FT_UInt glyph = 0;
    // The end of the map is told by glyph index 0, not by the character code.
    for (FT_ULong c = FT_Get_First_Char(face, &glyph); glyph != 0; c = FT_Get_Next_Char(face, c, &glyph)) {
      out.insert(static_cast<char32_t>(c));
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return out;
}

// Null both for a file that does not open and for an empty one, so callers have one case to test.
// The bytes are shared because several faces may lie in one file.
std::shared_ptr<const std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                            std::istreambuf_iterator<char>());
  if (bytes->empty()) return nullptr;
  return bytes;
}

// The library's configuration and caches, loaded once for the process (each window or
// test context asks again; the font list is read only the first time) and released at its
// exit, so that a leak check finds nothing of them.
bool fontconfig_loaded() {
  static const struct Loaded {
    bool ok = FcInit() == FcTrue;
    ~Loaded() {
      if (ok) FcFini();
    }
  } loaded;
  return loaded.ok;
}

// Keeps a character set and a family name for fonts it has found, under their path and face index.
// find() fills both maps through usable(); covers() and weighted() only read them, so for a font
// that find() has not returned they answer false and none.
class FontconfigFinder : public FontFinder {
 public:
  FontconfigFinder() : loaded_(fontconfig_loaded()) {}

  std::optional<Found> find(char32_t code_point) override {
    if (!loaded_) return std::nullopt;
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, code_point);
    // The pattern takes a reference of its own, so the set is still released separately below.
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // Sorting and matching expect both substitutions first: the configuration's rules, then
    // defaults for what is still unset.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // FcFalse leaves the list untrimmed. Trimming drops a font whose characters earlier ones
    // cover, yet usable() may refuse those earlier ones, a colour font for instance, and the
    // dropped font would be the one to take.
    FcFontSet* sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    std::optional<Found> found;
    // The first usable font ends the search. The patterns belong to the set, and usable() copies
    // what it keeps before the set is destroyed.
    for (int i = 0; sorted != nullptr && i < sorted->nfont && !found; ++i) found = usable(sorted->fonts[i], code_point);
    if (sorted != nullptr) FcFontSetDestroy(sorted);
    FcCharSetDestroy(wanted);
    FcPatternDestroy(pattern);
    return found;
  }

  bool covers(const Found& font, char32_t code_point) override {
    auto it = charsets_.find(key(font));
    return it != charsets_.end() && FcCharSetHasChar(it->second.get(), code_point);
  }

  std::optional<Found> weighted(const Found& font, int opentype_weight) override {
    const auto family = families_.find(key(font));
    if (!loaded_ || family == families_.end()) return std::nullopt;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family->second.c_str()));
    // Fontconfig has a weight scale of its own: OpenType 700, bold, is 200 there.
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(opentype_weight));
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // This gives the nearest font even when the family has no such weight or is not installed,
    // hence the two checks that follow.
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::optional<Found> found;
    // The family's own face only: a match of another family would draw the text in
    // another design.
    if (match != nullptr && has_family(match, family->second)) found = drawable(match);
    // A family without the weight matches its regular face again, which counts as no other face.
    // So does an instance of the same variable font: drawable() cuts an index of 0x10000 to 0,
    // equal to the regular one.
    if (found && found->path == font.path && found->index == font.index) found.reset();
    if (match != nullptr) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return found;
  }

 private:
  static std::string key(const Found& font) { return font.path + '#' + std::to_string(font.index); }

  // A font may carry several family names, such as translations, so they are tried in turn until
  // the pattern has no more.
  static bool has_family(FcPattern* font, const std::string& family) {
    FcChar8* name = nullptr;
    for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
      if (family == reinterpret_cast<const char*>(name)) return true;
    }
    return false;
  }

  // A face the rasteriser can draw: outlines, no colour.
  static std::optional<Found> drawable(FcPattern* font) {
    FcChar8* file = nullptr;
    FcChar8* format = nullptr;
    FcBool colour = FcFalse;
    int index = 0;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
    // Only a stated colour flag refuses the font; a pattern that says nothing of colour, or of its
    // format below, passes.
    if (FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch && colour) return std::nullopt;
    if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) == FcResultMatch) {
      const std::string_view f(reinterpret_cast<const char*>(format));
      if (f != "TrueType" && f != "CFF") return std::nullopt;
    }
    (void)FcPatternGetInteger(font, FC_INDEX, 0, &index);
    // The high bits name an instance of a variable font; the face is the low ones.
    return Found{reinterpret_cast<const char*>(file), index & 0xFFFF};
  }

  // A drawable font that has the code point.
  std::optional<Found> usable(FcPattern* font, char32_t code_point) {
    FcCharSet* charset = nullptr;
    // The set still belongs to the pattern and is not freed here.
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch || !FcCharSetHasChar(charset, code_point))
      return std::nullopt;
    auto found = drawable(font);
    if (!found) return std::nullopt;
    // A copy of its own, not a reference into the library's caches: a finder may outlive
    // them at the process's exit.
    if (!charsets_.count(key(*found))) {
      // A union with an empty set builds a new set, where FcCharSetCopy would only count another
      // reference to the same one.
      FcCharSet* none = FcCharSetCreate();
      charsets_.emplace(key(*found), FcCharSetUnion(charset, none));
      FcCharSetDestroy(none);
      FcChar8* family = nullptr;
      // A font without a family name gets no entry, and weighted() then finds no heavier face for
      // it.
      if (FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch) {
        families_.emplace(key(*found), reinterpret_cast<const char*>(family));
      }
    }
    return found;
  }

  struct CharSetFree {
    void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
  };
  bool loaded_;
  std::map<std::string, std::unique_ptr<FcCharSet, CharSetFree>> charsets_;
  std::map<std::string, std::string> families_;  // the first family name of each font found
};

}  // namespace

std::unique_ptr<FontFinder> fontconfig_finder() { return std::make_unique<FontconfigFinder>(); }

// The interface font's bytes are read only during construction. A null finder is allowed: place()
// then adds nothing from outside the interface font.
GlyphSources::GlyphSources(std::span<const std::uint8_t> interface_font, std::unique_ptr<FontFinder> finder)
    : interface_has_(code_points_of(interface_font)), finder_(std::move(finder)) {
  for (const auto& r : kBaseRanges) {
    for (char32_t c = r[0]; c <= r[1]; ++c) {
      // A base code point the font lacks stays unseen, so need() can still queue it for a desktop
      // font.
      if (interface_has_.count(c)) seen_.insert(c);
    }
  }
  // The glyph the toolkit draws for what no font has: wanted from the start.
  seen_.insert(kReplacement);
  // Makes pending() true from the start, so the first resolve() looks for this glyph even if no
  // text was noted.
  waiting_.push_back(kReplacement);
}

void GlyphSources::need(std::string_view utf8) {
  const char* at = utf8.data();
  const char* end = at + utf8.size();
  while (at < end) {
    if (static_cast<unsigned char>(*at) < 0x80) {
      ++at;
      continue;
    }
    unsigned int c = 0;
    // At least one byte is passed over even if the decoder reports none, so the loop ends on
    // malformed text too.
    at += std::max(ImTextCharFromUtf8(&c, at, end), 1);
    if (c > kLastToolkitCodePoint || seen_.count(c)) continue;
    seen_.insert(c);
    waiting_.push_back(c);
  }
}

// True when the atlas gains a glyph and so has to be rebuilt.
bool GlyphSources::place(char32_t c) {
  if (interface_has_.count(c)) {
    // interface_ranges() lists the base ranges in any case, so this is no gain.
    if (in_base(c)) return false;
    interface_added_.insert(c);
    return true;
  }
  if (!finder_) return false;
  // Fonts already loaded come first: asking them is a lookup, while find() sorts the desktop's
  // fonts and may bring in another file.
  for (auto& fallback : fallbacks_) {
    if (finder_->covers({fallback.path, fallback.index}, c)) {
      fallback.code_points.insert(c);
      return true;
    }
  }
  const auto found = finder_->find(c);
  if (!found) return false;
  // A finder may name a font for which its covers() said no; this second look keeps one entry for
  // each path and index.
  for (auto& fallback : fallbacks_) {
    if (fallback.path == found->path && fallback.index == found->index) {
      fallback.code_points.insert(c);
      return true;
    }
  }
  auto bytes = read_file(found->path);
  // The code point stays marked as seen, so an unreadable file is not tried again for it.
  if (!bytes) return false;
  add_fallback(*found, std::move(bytes), c);
  return true;
}

// Hands out the bytes of a file some finished fallback already holds, and reads the disk only for
// a new path.
std::shared_ptr<const std::vector<std::uint8_t>> GlyphSources::bytes_of(const std::string& path) const {
  for (const auto& fallback : fallbacks_) {
    if (fallback.path == path) return fallback.bytes;
    for (const auto& [weight, face] : fallback.heavier) {
      if (face.path == path) return face.bytes;
    }
  }
  return read_file(path);
}

void GlyphSources::add_fallback(const FontFinder::Found& found, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                char32_t c) {
  FallbackFont fallback{found.path, found.index, std::move(bytes), {c}, {}};
  for (const auto weight : {app::FontWeight::Medium, app::FontWeight::Semibold, app::FontWeight::Bold}) {
    const auto face = finder_->weighted(found, app::opentype_weight(weight));
    if (!face) continue;
    // Semibold and bold often come to the same file: it is read once.
    auto face_bytes = face->path == fallback.path ? fallback.bytes : nullptr;
    // The new fallback is not in fallbacks_ yet, so bytes_of() cannot see its files; its own faces
    // are compared here. Regular and bold as faces 0 and 1 of one collection share one buffer.
    for (const auto& [other, known] : fallback.heavier) {
      if (known.path == face->path) face_bytes = known.bytes;
    }
    if (!face_bytes) face_bytes = bytes_of(face->path);
    // A heavier file that cannot be read only leaves its weight out; the font itself is still
    // added.
    if (face_bytes) fallback.heavier[weight] = FallbackFace{face->path, face->index, std::move(face_bytes)};
  }
  fallbacks_.push_back(std::move(fallback));
}

bool GlyphSources::resolve() {
  bool added = false;
  // The queue is emptied before the placing starts. The |= calls place() for each code point,
  // where || would stop calling it after the first success.
  for (char32_t c : std::exchange(waiting_, {})) added |= place(c);
  return added;
}

// Joins neighbours into inclusive pairs, which relies on the set's ascending order: {0x41, 0x42,
// 0x43, 0x5D0} gives 0x41, 0x43, 0x5D0, 0x5D0, 0. An empty set gives the closing 0 alone.
std::vector<ImWchar> GlyphSources::ranges_of(const std::set<char32_t>& code_points) {
  std::vector<ImWchar> out;
  for (auto it = code_points.begin(); it != code_points.end();) {
    const char32_t first = *it;
    char32_t last = first;
    for (++it; it != code_points.end() && *it == last + 1; ++it) last = *it;
    out.push_back(static_cast<ImWchar>(first));
    out.push_back(static_cast<ImWchar>(last));
  }
  out.push_back(0);
  return out;
}

// Going through one set merges ranges that touch or overlap. With nothing added the result is
// 0x20, 0x24F, 0x370, 0x4FF, 0x2000, 0x206F, 0: Greek and Cyrillic have become one pair.
std::vector<ImWchar> GlyphSources::interface_ranges() const {
  std::set<char32_t> all(interface_added_);
  for (const auto& r : kBaseRanges) {
    for (char32_t c = r[0]; c <= r[1]; ++c) all.insert(c);
  }
  return ranges_of(all);
}

// A base code point the interface font lacks counts only once a fallback has it, and a queued one
// only after resolve().
bool GlyphSources::holds(char32_t c) const {
  if (interface_has_.count(c) && (in_base(c) || interface_added_.count(c))) return true;
  return std::any_of(fallbacks_.begin(), fallbacks_.end(), [c](const auto& f) { return f.code_points.count(c) > 0; });
}

}  // namespace corvane::gui
