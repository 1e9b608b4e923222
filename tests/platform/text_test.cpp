#include <gtest/gtest.h>

#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},                 // valid two-byte
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // valid four-byte
      {"a\x80z", "a" + r + "z"},
      {"\xe2\x82", r},                 // truncated three-byte sequence: one replacement
      {"\xe2\x82z", r + "z"},
      {"\xed\xa0\x80", r + r + r},     // surrogate: lead not followed by an allowed byte
      {"\xc0\xaf", r + r},             // overlong lead byte
      {"\xf4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(platform::text::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(platform::text::debug_quote("a \"b\" \\ \n\t\x01\x7f"), "\"a \\\"b\\\" \\\\ \\n\\t\\u{1}\\u{7f}\"");
}
