// Where one-line texts are cut by what they are, measured as one unit per code point (the
// ellipsis too): the part that tells two texts apart survives the cut.
#include <gtest/gtest.h>

#include <string>

#include "corvane/app/text_cut.hpp"
#include "platform/text/utf8.hpp"

namespace {

using corvane::app::TextCut;

float code_points_wide(std::string_view text) {
  return static_cast<float>(platform::text::utf8_code_points(text).size());
}

}  // namespace

// Each kind of cut first reserves room for the part it protects and for the ellipsis, and gives
// what remains to the rest of the text. When the protected part and the ellipsis don't fit
// together, the text is cut at its end like any other.
TEST(TextCut, KeepsTheTeamIdTheExtensionAndTheDomain) {
  struct Case {
    const char* what;
    std::string text;
    TextCut cut;
    float width;
    std::string shown;
  };
  // For the team label, the blank and the id take 13 units: width 16 leaves two letters and the
  // ellipsis, 14 leaves the ellipsis alone, and 13 leaves no room for it, so the end goes. For a
  // file name the stem's room is split, the odd unit going to the front: 12 less 4 for .p12 and 1
  // for the ellipsis is 7, so 4 letters before it and 3 after.
  const Case cases[] = {
      {"a team label that fits", "Jo Doe (TEAM000001)", TextCut::TeamLabel, 19, "Jo Doe (TEAM000001)"},
      {"a team label cut in its name", "Jo Doe (TEAM000001)", TextCut::TeamLabel, 16, "Jo\u2026 (TEAM000001)"},
      {"nothing of the name left", "Jo Doe (TEAM000001)", TextCut::TeamLabel, 14, "\u2026 (TEAM000001)"},
      {"the id alone too wide: cut at the end", "Jo Doe (TEAM000001)", TextCut::TeamLabel, 13,
       "Jo Doe (TEAM\u2026"},
      {"the prompt's two blanks stay with the id", "Jo Doe  (TEAM000001)", TextCut::TeamLabel, 17,
       "Jo\u2026  (TEAM000001)"},
      {"a team label without an id", "Jo Doe", TextCut::TeamLabel, 4, "Jo \u2026"},
      {"parentheses not at the end", "Jo (Doe) Team", TextCut::TeamLabel, 6, "Jo (D\u2026"},
      {"a name in two-byte letters", "\u017B\u00F3\u0142w (T1)", TextCut::TeamLabel, 7, "\u017B\u2026 (T1)"},
      {"a control character stays one code point", "Jo\nDoe (T1)", TextCut::TeamLabel, 8,
       "Jo\u2026 (T1)"},
      {"a file name cut in its middle", "certificate-name.p12", TextCut::FileName, 12, "cert\u2026ame.p12"},
      {"a long extension kept whole", "Profile.mobileprovision", TextCut::FileName, 20,
       "Pr\u2026e.mobileprovision"},
      {"only the last extension is kept", "backup.tar.gz", TextCut::FileName, 8, "ba\u2026ar.gz"},
      {"a dot file has no extension", ".bashrc-long", TextCut::FileName, 5, ".bas\u2026"},
      {"no extension: cut at the end", "archive", TextCut::FileName, 5, "arch\u2026"},
      {"a dot far from the end is part of the name", "a.abcdefghijklmnopq", TextCut::FileName, 6,
       "a.abc\u2026"},
      {"an Apple ID cut before the @", "jonathan@example.com", TextCut::AppleId, 15, "jo\u2026@example.com"},
      {"the domain alone too wide", "jonathan@example.com", TextCut::AppleId, 12, "jonathan@ex\u2026"},
      {"no @", "jonathan", TextCut::AppleId, 5, "jona\u2026"},
      {"any other text loses its end", "Jo Doe (TEAM000001)", TextCut::End, 16, "Jo Doe (TEAM000\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = corvane::app::cut_to_width(c.text, c.cut, c.width, code_points_wide);
    EXPECT_EQ(shown, c.shown);
    // Since the line above compares with the table, this also catches an expected text written
    // wider than its own width.
    EXPECT_LE(code_points_wide(shown), c.width);
  }
}
