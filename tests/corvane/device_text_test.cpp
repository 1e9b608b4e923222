/*
 * Checks the text helpers for bundle identifiers, chip numbers and paths against fixed
 * expectations. The identifier and path tests loop over tables, so a new case is one more row,
 * while the ECID test compares single values. The tests share no state and need no device.
 */
#include <gtest/gtest.h>

#include "corvane/device/device.hpp"

using namespace corvane::device;

TEST(DeviceText, HalvexIsRecognisedByItsIdentifierRules) {
  struct Case {
    // Without a wanted id, the bare id passes, as does that id plus a dot and any text not ending
    // in ".RozeDuvurur". A wanted id demands an exact match instead, so it can admit that ending
    // and refuse the bare id.
    std::optional<std::string> wanted;
    const char* bundle_id;
    bool halvex;
  };
  const Case cases[] = {
      {std::nullopt, "org.tarnwick.halvex", true},
      {std::nullopt, "org.tarnwick.halvex.", true},
      {std::nullopt, "org.tarnwick.halvex.ABCDE12345", true},
      {std::nullopt, "org.tarnwick.halvex.x.y", true},
      {std::nullopt, "org.tarnwick.halvex.ABCDE12345.RozeDuvurur", false},
      {std::nullopt, "org.tarnwick.halvex.RozeDuvurur", false},  // the prefix's dot also starts the ending
      {std::nullopt, "org.tarnwick.halvex.xRozeDuvurur", true},
      {std::nullopt, "org.tarnwick.halvex..RozeDuvurur", false},
      {std::nullopt, "org.tarnwick.halvexx", false},
      {std::nullopt, "org.tarnwick.Halvex", false},
      {std::nullopt, "ORG.TARNWICK.HALVEX.T", false},
      {std::nullopt, "org.tarnwick.halve", false},
      {std::nullopt, "", false},
      {"org.tarnwick.halvex.T.RozeDuvurur", "org.tarnwick.halvex.T.RozeDuvurur", true},
      {"com.example.other", "com.example.other", true},
      {"com.example.other", "com.example.another", false},
      {"com.example.other", "org.tarnwick.halvex", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_halvex_bundle_id(c.wanted, c.bundle_id), c.halvex) << c.wanted.value_or("(none)") << " / " << c.bundle_id;
}

TEST(DeviceText, EcidIsSixteenUpperCaseHexDigits) {
  // 26 is 0x1A, so fourteen zeros pad it to full width.
  EXPECT_EQ(format_ecid(26), "0x000000000000001A");
  EXPECT_EQ(format_ecid(0x1A2B3C4D5E), "0x0000001A2B3C4D5E");
  EXPECT_EQ(format_ecid(18446744073709551615ull), "0xFFFFFFFFFFFFFFFF");
}

TEST(DeviceText, PathDisplayReplacesEachBrokenSequence) {
  struct Case {
    std::string path;
    // Each mark is U+FFFD, the bytes EF BF BD. A hex escape swallows any hex digits after it, so
    // follow one with another kind of character.
    std::string shown;
  };
  const Case cases[] = {
      {"./Corvane/UniqueIDs", "./Corvane/UniqueIDs"},
      {"/home/Jos\xc3\xa9/x", "/home/Jos\xc3\xa9/x"},
      {"/a\xff/b", "/a\xef\xbf\xbd/b"},
      {"/a\xe2\x82/b", "/a\xef\xbf\xbd/b"},              // a cut-off three-byte sequence: one mark
      {"/a\xc0\xaf", "/a\xef\xbf\xbd\xef\xbf\xbd"},      // an overlong form: one mark per byte
      {"/\xed\xa0\x80", "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.path), c.shown) << ::testing::PrintToString(c.path);
}
