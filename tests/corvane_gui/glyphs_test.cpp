// The glyphs of outside texts: every code point a device name, an Apple ID or a log line
// needs reaches the font atlas between frames, from the interface font or a desktop font
// (the Debian fonts scripts/setup installs: DejaVu, WenQuanYi Micro Hei), and what no
// font has is drawn as U+FFFD, never "?". Also the desktop's scale and the atlas drawn
// for it.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "corvane/gui/display_scale.hpp"
#include "corvane/gui/fonts.hpp"
#include "corvane/gui/frame.hpp"
#include "corvane/gui/glyphs.hpp"
#include "corvane/gui/widgets.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/headless_imgui.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
using corvane::testing::AppHarness;
using corvane::testing::test_device;
using corvane::worker::WorkerMessage;

namespace {

const char* const kDeviceName = "\u674E\u96F7\u7684 iPad \u0110i\u1EC7n tho\u1EA1i \U0001F34E";  // 李雷的 iPad Điện thoại 🍎

std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  const char* at = utf8.data();
  const char* end = at + utf8.size();
  while (at < end) {
    unsigned int c = 0;
    at += ImTextCharFromUtf8(&c, at, end);
    out.push_back(c);
  }
  return out;
}

// A finder that knows no font: what the interface font lacks stays out.
class NoFonts : public gui::FontFinder {
 public:
  std::optional<Found> find(char32_t) override { return std::nullopt; }
  bool covers(const Found&, char32_t) override { return false; }
};

bool desktop_has_font_for(char32_t c) { return gui::fontconfig_finder()->find(c).has_value(); }

class Glyphs : public corvane::testing::HeadlessImGui {
 protected:
  void SetUp() override {
    HeadlessImGui::SetUp();
    h.create();
    h.jobs->clear();
  }
  void draw() {
    raw_frame(kNowhere, false, [&] { gui::update(*h.app, images, state); });
  }
  // The glyph each code point of `text` is drawn with in every registered face: none is
  // the "?" glyph unless the text has "?", and the replacement glyph stands in for what
  // the atlas lacks.
  // The toolkit's monospace face (registered last) draws none of the program's texts.
  void expect_no_question_marks(std::string_view text) {
    const ImVector<ImFont*>& fonts = ImGui::GetIO().Fonts->Fonts;
    for (ImFont* font : fonts) {
      if (font == fonts.back()) continue;
      const ImFontGlyph* question = font->FindGlyphNoFallback('?');
      for (char32_t c : code_points(text)) {
        if (c == '?') continue;
        const ImFontGlyph* drawn = font->FindGlyph(static_cast<ImWchar>(c > 0xFFFF ? 0xFFFD : c));
        EXPECT_NE(drawn, question) << font->GetDebugName() << " U+" << std::hex << static_cast<unsigned>(c);
      }
    }
  }

  AppHarness h;
  gui::Images images;
  gui::FrameState state;
};

}  // namespace

TEST(DisplayScale, FromGdkScaleThenXftDpi) {
  struct Case {
    const char* gdk_scale;
    std::optional<std::string_view> resources;
    float scale;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, 1},
      {nullptr, "Xft.dpi:\t192\n", 2},
      {nullptr, "Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5f},
      {nullptr, "Xft.dpi: 72\n", 1},  // never below one pixel a point
      {nullptr, "Xft.dpi:\tlots\n", 1},
      {nullptr, "Xft.dpiX:\t192\n", 1},
      {"2", "Xft.dpi:\t96\n", 2},
      {"0", "Xft.dpi:\t192\n", 2},  // not a scale: the resources decide
      {"1.5", std::nullopt, 1},
      {"", std::nullopt, 1},
      {"9", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.gdk_scale ? c.gdk_scale : "(unset)") << " / "
                                      << std::string(c.resources.value_or("(none)")));
    EXPECT_FLOAT_EQ(gui::desktop_scale(c.gdk_scale, c.resources), c.scale);
  }
}

TEST(GlyphSources, TakesWhatTheInterfaceFontHasFromItAndTheRestFromTheDesktop) {
  gui::GlyphSources sources(gui::embedded_font(app::FontWeight::Regular), gui::fontconfig_finder());
  sources.resolve();
  if (!desktop_has_font_for(0x674E)) GTEST_SKIP() << "no installed font has CJK glyphs (fonts-wqy-microhei)";
  sources.need(kDeviceName);
  EXPECT_TRUE(sources.pending());
  EXPECT_TRUE(sources.resolve());
  EXPECT_FALSE(sources.pending());
  // Vietnamese and currency signs: the interface font's own, beyond the base ranges.
  sources.need("\u20AB \u20BF");
  EXPECT_TRUE(sources.resolve());
  for (char32_t c : {char32_t(0x1EC7), char32_t(0x1EA1), char32_t(0x20AB), char32_t(0x20BF), char32_t(0x0110)}) {
    EXPECT_TRUE(sources.holds(c)) << std::hex << static_cast<unsigned>(c);
  }
  const auto ranges = sources.interface_ranges();
  const auto in_interface = [&](char32_t c) {
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
      if (c >= ranges[i] && c <= ranges[i + 1]) return true;
    }
    return false;
  };
  EXPECT_TRUE(in_interface(0x1EC7));
  EXPECT_TRUE(in_interface(0x20BF));
  EXPECT_FALSE(in_interface(0x674E));
  // CJK from a desktop font, and the replacement glyph from one.
  EXPECT_TRUE(sources.holds(0x674E));
  EXPECT_TRUE(sources.holds(0xFFFD));
  ASSERT_FALSE(sources.fallbacks().empty());
  for (const auto& fallback : sources.fallbacks()) EXPECT_FALSE(fallback.code_points.empty()) << fallback.path;
  // Known code points are not asked for again.
  sources.need(kDeviceName);
  EXPECT_FALSE(sources.pending());
}

TEST(GlyphSources, WithoutDesktopFontsOnlyTheInterfaceFontsGlyphsAreAdded) {
  gui::GlyphSources sources(gui::embedded_font(app::FontWeight::Regular), std::make_unique<NoFonts>());
  EXPECT_FALSE(sources.resolve());  // nothing has U+FFFD
  sources.need("\u674E \u1EC7");
  EXPECT_TRUE(sources.resolve());
  EXPECT_TRUE(sources.holds(0x1EC7));
  EXPECT_FALSE(sources.holds(0x674E));
  EXPECT_TRUE(sources.fallbacks().empty());
}

// A fallback font's family lends its heavier face to the interface font's semibold and
// bold weights (DejaVu Sans Bold for Hebrew and Arabic); medium keeps the regular face, as
// fontconfig's nearest weight has it; a family without a heavier face (WenQuanYi Micro
// Hei) lends none.
TEST(GlyphSources, TheBoldWeightsTakeTheFallbackFamilysBoldFace) {
  struct Case {
    const char* script;
    const char* text;
    bool has_bold;
  };
  const Case cases[] = {
      {"Hebrew", "\u05E9\u05DC\u05D5\u05DD", true},
      {"Arabic", "\u0645\u0631\u062D\u0628\u0627", true},
      {"CJK", "\u674E\u96F7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto finder = gui::fontconfig_finder();
    const auto regular = finder->find(code_points(c.text).front());
    if (!regular) {
      ADD_FAILURE() << "no installed font has " << c.script << " glyphs (fonts-dejavu-core, fonts-wqy-microhei)";
      continue;
    }
    const auto bold = finder->weighted(*regular, 700);
    EXPECT_EQ(bold.has_value(), c.has_bold) << regular->path;
    if (bold) {
      EXPECT_NE(bold->path, regular->path);
    }

    gui::GlyphSources sources(gui::embedded_font(app::FontWeight::Regular), gui::fontconfig_finder());
    sources.resolve();
    sources.need(c.text);
    ASSERT_TRUE(sources.resolve());
    const gui::FallbackFont* fallback = nullptr;
    for (const auto& f : sources.fallbacks()) {
      if (f.path == regular->path) fallback = &f;
    }
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->heavier.count(app::FontWeight::Medium), 0u);
    if (!c.has_bold) {
      EXPECT_TRUE(fallback->heavier.empty());
      continue;
    }
    ASSERT_EQ(fallback->heavier.count(app::FontWeight::Bold), 1u);
    ASSERT_EQ(fallback->heavier.count(app::FontWeight::Semibold), 1u);
    const auto& bold_face = fallback->heavier.at(app::FontWeight::Bold);
    EXPECT_EQ(bold_face.path, bold->path);
    ASSERT_NE(bold_face.bytes, nullptr);
    EXPECT_FALSE(bold_face.bytes->empty());
    // One file read once for both weights.
    EXPECT_EQ(fallback->heavier.at(app::FontWeight::Semibold).bytes, bold_face.bytes);
  }
}

// The atlas draws a Hebrew and an Arabic device name in the bold face where the title is
// bold: more ink per glyph than the regular face at the same size, and the regular and
// medium weights alike.
TEST_F(Glyphs, ANameInABoldTitleIsDrawnFromTheBoldFace) {
  // Shin, and meem as the start of a word: the shaped text asks for its joining form.
  const char32_t letters[] = {0x05E9, 0xFEE3};
  for (char32_t c : letters) {
    auto finder = gui::fontconfig_finder();
    const auto regular = finder->find(c);
    if (!regular || !finder->weighted(*regular, 700)) {
      GTEST_SKIP() << "no installed font has a bold face with U+" << std::hex << static_cast<unsigned>(c)
                   << " (fonts-dejavu-core)";
    }
  }
  // "Noa's phone" in Hebrew and "Maryam's phone" in Arabic, in one name.
  h.deliver(WorkerMessage{WorkerMessage::Devices{std::vector{test_device(
      "P1", "\u05D4\u05D8\u05DC\u05E4\u05D5\u05DF \u05E9\u05DC \u05E0\u05D5\u05E2\u05D4 "
            "\u0647\u0627\u062A\u0641 \u0645\u0631\u064A\u0645")}}});
  h.deliver(WorkerMessage{WorkerMessage::InstalledApp{"P1", std::nullopt, false}});
  for (int i = 0; i < 3; ++i) draw();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  // The alpha over the glyph's box in the atlas.
  const auto ink = [&](app::FontFace face, char32_t c) {
    const ImFontGlyph* g = gui::font(face)->FindGlyphNoFallback(static_cast<ImWchar>(c));
    if (g == nullptr) {
      ADD_FAILURE() << gui::font(face)->GetDebugName() << " lacks U+" << std::hex << static_cast<unsigned>(c);
      return 0L;
    }
    // A pixel more on each side: the glyphs' padding in the atlas is blank.
    long sum = 0;
    for (int y = static_cast<int>(g->V0 * height) - 1; y <= static_cast<int>(g->V1 * height); ++y) {
      for (int x = static_cast<int>(g->U0 * width) - 1; x <= static_cast<int>(g->U1 * width); ++x) {
        sum += pixels[y * width + x];
      }
    }
    return sum;
  };
  // Three faces of one size and oversampling: a device row's name (semibold), body text
  // and secondary buttons.
  for (char32_t c : letters) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const long regular = ink(app::type::kBody, c);
    ASSERT_GT(regular, 0);
    EXPECT_EQ(ink(app::type::kButton, c), regular);
    EXPECT_GT(ink(app::type::kRowTitle, c), regular * 6 / 5);
  }
}

TEST_F(Glyphs, ADeviceNameOfThreeScriptsIsInTheAtlasByTheNextFrame) {
  if (!desktop_has_font_for(0x674E)) GTEST_SKIP() << "no installed font has CJK glyphs (fonts-wqy-microhei)";
  h.deliver(WorkerMessage{WorkerMessage::Devices{std::vector{test_device("P1", kDeviceName)}}});
  // Its check answered, so that no spinner keeps the window busy.
  h.deliver(WorkerMessage{WorkerMessage::InstalledApp{"P1", std::nullopt, false}});
  (void)gui::take_repaint_request();
  draw();
  // The frame that first showed the name asks for the next one at once.
  const auto repaint = gui::take_repaint_request();
  ASSERT_TRUE(repaint);
  EXPECT_EQ(*repaint, 0.0);
  draw();
  for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
    if (font == ImGui::GetIO().Fonts->Fonts.back()) continue;  // the toolkit's monospace face
    EXPECT_EQ(font->FallbackChar, 0xFFFD) << font->GetDebugName();
    EXPECT_NE(font->FindGlyphNoFallback(0x674E), nullptr) << font->GetDebugName();
    EXPECT_NE(font->FindGlyphNoFallback(0x1EC7), nullptr) << font->GetDebugName();
  }
  expect_no_question_marks(kDeviceName);
  // Quiet frames rebuild nothing and ask for no hurry.
  draw();
  const auto idle = gui::take_repaint_request();
  ASSERT_TRUE(idle);
  EXPECT_GT(*idle, 1.0);
}

TEST_F(Glyphs, ATypedAppleIdAndLogLinesGetTheirGlyphs) {
  if (!desktop_has_font_for(0x4F8B)) GTEST_SKIP() << "no installed font has CJK glyphs (fonts-wqy-microhei)";
  h.app->sheet.page = app::SheetPage::Settings;
  draw();
  draw();
  ImGui::GetIO().AddInputCharactersUTF8("\u4F8B\u3048@example.com");  // 例え, the Apple ID field has the keyboard
  draw();
  ASSERT_EQ(h.app->config.apple_id, "\u4F8B\u3048@example.com");
  h.app->log("\u0416\u0443\u0440\u043D\u0430\u043B \u2116 5 \u2014 \u20B4 20");
  draw();
  draw();
  expect_no_question_marks(h.app->config.apple_id);
  expect_no_question_marks(h.app->activity_log.back());
}

TEST_F(Glyphs, AtTwoPixelsAPointTextKeepsItsSizeInPoints) {
  ImFont* body = ImGui::GetIO().FontDefault;
  const float width = body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, "Install Halvex").x;
  const float size = body->FontSize;
  gui::set_font_scale(2);
  draw();  // the rebuild happens before the next frame
  draw();
  body = ImGui::GetIO().FontDefault;
  EXPECT_FLOAT_EQ(body->FontSize, size);
  EXPECT_NEAR(body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, "Install Halvex").x, width, 2.0f);
  // Rasterised at twice the size: the glyph's box in the atlas is twice as tall.
  const ImFontGlyph* h_glyph = body->FindGlyphNoFallback('H');
  ASSERT_NE(h_glyph, nullptr);
  const float atlas_rows = (h_glyph->V1 - h_glyph->V0) * static_cast<float>(ImGui::GetIO().Fonts->TexHeight);
  EXPECT_NEAR(atlas_rows, 2 * (h_glyph->Y1 - h_glyph->Y0), 1.0f);
}
