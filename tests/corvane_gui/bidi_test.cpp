// Lines in visual order: right-to-left runs reversed, Arabic letters in their joined
// presentation forms, each run of mixed text in its own order; the expected strings are
// written out by hand from the Unicode tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvane/gui/bidi.hpp"

namespace gui = corvane::gui;
using gui::TextDirection;

TEST(Bidi, RightToLeftRunsInVisualOrderAndArabicJoined) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<TextDirection> paragraph;
    std::string visual;
  };
  const Case cases[] = {
      {"Hebrew reversed", "\u05D4\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF \u05E9\u05DC \u05E9\u05E8\u05D4", std::nullopt,
       "\u05D4\u05E8\u05E9 \u05DC\u05E9 \u05DF\u05D5\u05E4\u05D9\u05D9\u05D0\u05D4"},
      {"a Latin run keeps its order in a Hebrew line", "\u05D4\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF \u05E9\u05DC Sara",
       std::nullopt, "Sara \u05DC\u05E9 \u05DF\u05D5\u05E4\u05D9\u05D9\u05D0\u05D4"},
      {"a Hebrew run in a Latin line", "Sara's \u05E9\u05DC\u05D5\u05DD phone", std::nullopt,
       "Sara's \u05DD\u05D5\u05DC\u05E9 phone"},
      // heh alef teh feh, seen alef reh teh-marbuta: initial, final, initial, final;
      // initial, final, isolated (after alef), isolated (after reh); then reversed.
      {"Arabic joined and reversed", "\u0647\u0627\u062A\u0641 \u0633\u0627\u0631\u0629", std::nullopt,
       "\uFE93\uFEAD\uFE8E\uFEB3 \uFED2\uFE97\uFE8E\uFEEB"},
      // lam after seen is medial; with alef it becomes the final lam-alef ligature.
      {"lam-alef as one ligature", "\u0633\u0644\u0627\u0645", std::nullopt, "\uFEE1\uFEFC\uFEB3"},
      {"a line of a right-to-left paragraph", "Sara \u05E9\u05DC", TextDirection::RightToLeft,
       "\u05DC\u05E9 Sara"},
      {"the same line as its own paragraph", "Sara \u05E9\u05DC", std::nullopt, "Sara \u05DC\u05E9"},
      {"direction marks dropped", "abc\u200F", std::nullopt, "abc"},
      {"left-to-right text as it is", "\u674E\u96F7\u7684 iPad", std::nullopt, "\u674E\u96F7\u7684 iPad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string storage;
    EXPECT_EQ(std::string(gui::visual_order(c.line, storage, c.paragraph)), c.visual);
  }
}

TEST(Bidi, LeftToRightTextIsNotCopiedAndParagraphsTakeTheirFirstLetter) {
  const std::string line = "Jo's iPhone \u0110i\u1EC7n";
  std::string storage;
  EXPECT_EQ(gui::visual_order(line, storage).data(), line.data());
  EXPECT_FALSE(gui::has_right_to_left(line));
  EXPECT_TRUE(gui::has_right_to_left("x\u05D0"));
  EXPECT_TRUE(gui::has_right_to_left("x\u202Ey"));
  EXPECT_EQ(gui::paragraph_direction("Sara \u05E9\u05DC"), TextDirection::LeftToRight);
  EXPECT_EQ(gui::paragraph_direction("\u05E9\u05DC Sara"), TextDirection::RightToLeft);
  EXPECT_EQ(gui::paragraph_direction("12 \u0627"), TextDirection::RightToLeft);
  EXPECT_EQ(gui::paragraph_direction("12"), TextDirection::LeftToRight);
}
