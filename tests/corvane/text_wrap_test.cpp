// Line breaking for the window's wrapped texts, measured as one unit per code point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/app/text_wrap.hpp"

namespace {

float code_points(std::string_view text) {
  float n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::vector<std::string> wrap(std::string_view text, float width) {
  const auto lines = corvane::app::wrap_lines(text, width, code_points);
  return {lines.begin(), lines.end()};
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(TextWrap, BreaksAtBlanksAndAfterHyphensOnly) {
  struct Case {
    std::string_view text;
    float width;
    Lines lines;
  };
  const Case cases[] = {
      {"fits", 10, {"fits"}},
      {"", 10, {""}},
      {"two words", 5, {"two", "words"}},
      {"two  blanks", 6, {"two", "blanks"}},
      // The toolkit's own wrap broke these after a full stop.
      {"ROMs need 0.11.6.4 or newer.", 17, {"ROMs need", "0.11.6.4 or", "newer."}},
      {"at http://127.0.0.1:9/latest now", 26, {"at", "http://127.0.0.1:9/latest", "now"}},
      {"a well-known name", 9, {"a well-", "known", "name"}},
      {"ten-20 x", 4, {"ten-", "20 x"}},  // no break between a hyphen and a digit
      {"-flag", 3, {"-fl", "ag"}},
      // Wider than the whole line: broken where it must, between code points.
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"\u674E\u96F7\u7684\u674E", 3, {"\u674E\u96F7\u7684", "\u674E"}},
      {"go http://127.0.0.1:9/x", 10, {"go", "http://127", ".0.0.1:9/x"}},
      {"line\nfeeds end\n\nlines", 20, {"line", "feeds end", "", "lines"}},
      {"  leading", 10, {"leading"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.width));
    EXPECT_EQ(wrap(c.text, c.width), c.lines);
  }
}

TEST(TextWrap, EveryLineFitsUnlessOneCodePointDoesNot) {
  const std::string text = "Signing and installing Halvex 0.12.0 on Jo's iPhone, http://127.0.0.1:9/latest";
  // The widths run from 0.5, narrower than one code point, to 89.5, wider than the whole 78-unit
  // text, so both extremes are covered.
  for (float width = 0.5f; width < 90; width += 1) {
    SCOPED_TRACE(width);
    const Lines lines = wrap(text, width);
    std::string rejoined;
    for (const auto& line : lines) {
      // A single code point may stick out, because at width 0.5 nothing fits and the wrapping must
      // still move forward.
      EXPECT_TRUE(code_points(line) <= width || code_points(line) == 1) << line;
      rejoined += line;
    }
    // Breaks swallow blanks, so both sides are compared without them; any other character lost,
    // doubled or moved shows up as a difference.
    std::string without_blanks;
    for (char c : text) {
      if (c != ' ') without_blanks += c;
    }
    std::string rejoined_without_blanks;
    for (char c : rejoined) {
      if (c != ' ') rejoined_without_blanks += c;
    }
    EXPECT_EQ(rejoined_without_blanks, without_blanks);
  }
}
