#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/cut.hpp"
#include "platform/text/one_line.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/trim.hpp"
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

TEST(Utf8, FindsTheFirstByteOfABadSequence) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> bad;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},  // 2-, 3- and 4-byte forms
      {"\xf4\x8f\xbf\xbf", std::nullopt},                            // U+10FFFF
      {"ab\xff", 2},
      {"a\xc0\xaf", 1},          // overlong '/'
      {"\xe0\x80\xaf", 0},       // overlong in three bytes
      {"x\xed\xa0\x80", 1},      // surrogate
      {"\xf4\x90\x80\x80", 0},   // above U+10FFFF
      {"ok\xe2\x82", 2},         // truncated at the end
      {"\xe2\x28\xa1", 0},       // bad continuation
      {"\x80", 0},               // lone continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::first_invalid_utf8(platform::as_bytes(c.bytes)), c.bad) << c.bytes;
    EXPECT_EQ(platform::text::is_valid_utf8(c.bytes), !c.bad) << c.bytes;
  }
}

TEST(Base64, StrictDecodingAndRoundTrip) {
  EXPECT_EQ(platform::text::base64_encode(platform::Bytes{0x00, 0xFF}), "AP8=");
  EXPECT_EQ(platform::text::base64_encode(platform::Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  EXPECT_EQ(platform::text::base64_decode("Zm9vYg=="), (platform::Bytes{'f', 'o', 'o', 'b'}));
  EXPECT_EQ(platform::text::base64_decode("Zm9v"), (platform::Bytes{'f', 'o', 'o'}));
  EXPECT_EQ(platform::text::base64_decode(""), platform::Bytes{});
  for (const char* bad : {"AP8", "AP9=", "Zm9vYh==", "Zm9=vYg=", "Zm9vY===", "====", "Zm9v\n", "Zm-v", "Zm9vYg=A"}) {
    EXPECT_THROW(platform::text::base64_decode(bad), platform::text::Base64Error) << bad;
  }
}

TEST(Utf8CodePoints, DecodesAndReplacesLikeTheLossyText) {
  EXPECT_EQ(platform::text::utf8_code_points("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
            (std::u32string{U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}));
  EXPECT_EQ(platform::text::utf8_code_points("\xe2\x82z\x80"), (std::u32string{U'\uFFFD', U'z', U'\uFFFD'}));
  EXPECT_EQ(platform::text::utf8_code_points(""), std::u32string());
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(platform::text::debug_quote("a \"b\" \\ \n\t\x01\x7f"), "\"a \\\"b\\\" \\\\ \\n\\t\\u{1}\\u{7f}\"");
}

TEST(TrimUnicodeSpace, TrimsEveryWhiteSpaceCodePointAndNothingElse) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},           // no-break space, ideographic space
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xC2\x85", "x"},  // hair space; line separator, next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},       // zero-width space is not white space
      {"\xC0\xA0x", "\xC0\xA0x"},               // an overlong blank is no code point
      {"\xF0\x82\x80\x85x", "\xF0\x82\x80\x85x"},  // nor is a four-byte lead over it
      {"x\x80 ", "x\x80"},                      // a stray continuation byte stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::text::trim_unicode_space(c.in), c.out);
  }
}

// Each end loses only the bytes of its own set, however many; the rest, inner blanks and
// bytes above ASCII included, stays.
TEST(TrimAscii, EachEndLosesOnlyTheBytesOfItsSet) {
  struct Case {
    std::string in, leading, trailing, out;
  };
  const Case cases[] = {
      {" \t value \t ", " \t", " \t", "value"},
      {"\r value\r \r", " \t", " \t\r", "\r value"},  // a leading CR is no blank of a header
      {" a b ", " ", " ", "a b"},
      {"\t\t", " \t", " \t", ""},
      {"\t\r", " \t", "\r", ""},  // what the start leaves, the end may take
      {"", " ", " ", ""},
      {"\xc2\xa0x\xc2\xa0", " ", " ", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::text::trim_ascii(c.in, c.leading, c.trailing), c.out);
  }
}

// Widths counted in code points: each one is 1 wide, the ellipsis too.
float code_points_wide(std::string_view s) {
  return static_cast<float>(platform::text::utf8_code_points(s).size());
}

TEST(OneLine, ReplacesControlsAndCutsAtCodePointsWithAnEllipsis) {
  struct Case {
    std::string in;
    float width;
    std::string out;
  };
  const std::string r = "\xef\xbf\xbd";
  const std::string e = "\xe2\x80\xa6";
  const Case cases[] = {
      {"iPhone", 6, "iPhone"},                       // exactly fits: untouched
      {"iPhone", 5, "iPh" "o" + e},                   // four code points and the ellipsis
      {"a\nb\tc\x7f" "d\xc2\x85" "e", 20, "a" + r + "b" + r + "c" + r + "d" + r + "e"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9" + e},  // never inside a two-byte sequence
      {"bad\xff", 10, "bad" + r},                     // ill-formed bytes replaced
      {"abc", 1, e},                                  // nothing fits beside the ellipsis
      {"abc", 0, e},
      {"", 0, ""},
      {"%s ##x ###y", 11, "%s ##x ###y"},             // format and id syntax is just text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::text::one_line(c.in, c.width, code_points_wide), c.out);
  }
}

// Replies quoted into errors: newlines and the like stay (the report shows them as they
// came), only the length is bounded.
TEST(CutWithEllipsis, KeepsAStartOfAtMostTheLimitEndingOnACodePoint) {
  const std::string r = "\xef\xbf\xbd";
  const std::string e = "\xe2\x80\xa6";
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},                        // exactly the limit: untouched
      {"abcdefg", 6, "abcdef" + e},                   // one byte over
      {std::string(16 << 20, 'x'), 3, "xxx" + e},      // a 16 MiB reply
      {"a\nb\tc", 10, "a\nb\tc"},
      {"ab\xc3\xa9", 3, "ab" + e},                    // never inside a two-byte sequence
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, "\xf0\x9f\x98\x80" + e},
      {"ab\xff", 5, "ab" + r},                        // 3 bytes in, 5 out: still fits
      {"ab\xff", 4, "ab" + e},                        // the replacement would cross the limit
      {"abcdefgh\xe2\x82", 6, "abcdef" + e},          // a sequence split past the limit
      {"abc", 0, e},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20) + " / " + std::to_string(c.max));
    EXPECT_EQ(platform::text::cut_with_ellipsis(c.in, c.max), c.out);
  }
}

// Bytes above 0x7F are no letters in any locale's sense here: a Latin-1 "Ä" (0xC4) or the
// lead byte of a UTF-8 sequence stays as it is.
TEST(Ascii, OnlyTheAsciiLettersChangeCase) {
  EXPECT_EQ(platform::text::to_ascii_lower("Content-TYPE: UTF-8 \xC4\xC3\x84 @[`{"), "content-type: utf-8 \xC4\xC3\x84 @[`{");
  const struct {
    char c;
    bool alphanumeric;
  } cases[] = {{'a', true}, {'Z', true}, {'0', true}, {'9', true}, {'_', false}, {'@', false},
               {'[', false}, {'`', false}, {'{', false}, {'/', false}, {':', false}, {'\xC4', false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(platform::text::is_ascii_alphanumeric(c.c), c.alphanumeric);
  }
  EXPECT_TRUE(platform::text::equals_ignoring_ascii_case("iOS", "ios"));
  EXPECT_TRUE(platform::text::equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(platform::text::equals_ignoring_ascii_case("ios", "iosx"));
  EXPECT_FALSE(platform::text::equals_ignoring_ascii_case("\xC4", "\xE4"));  // Latin-1 Ä and ä
}
