/*
 * Checks the byte helpers: fixed-width and run-time-width loads and stores in both byte orders,
 * appending, hex output and digit parsing, and views between text and bytes. The inputs use a
 * different value in each position, so a wrong order or offset changes the result. Range checks
 * are probed just past the last valid offset, where an access must throw and leave the buffer
 * untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <stdexcept>

#include "platform/bytes.hpp"

using platform::Bytes;

TEST(Bytes, LoadsAndStoresInEachByteOrder) {
  const Bytes b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(platform::load_le<std::uint16_t>(b), 0x0201u);
  EXPECT_EQ(platform::load_be<std::uint16_t>(b, 1), 0x0203u);
  // Offset 5 with four bytes ends exactly at the ninth and last byte, so this is the highest
  // offset that may succeed.
  EXPECT_EQ(platform::load_le<std::uint32_t>(b, 5), 0x09080706u);
  EXPECT_EQ(platform::load_be<std::uint32_t>(b), 0x01020304u);
  EXPECT_EQ(platform::load_le<std::uint64_t>(b, 1), 0x0908070605040302u);
  EXPECT_EQ(platform::load_be<std::uint64_t>(b), 0x0102030405060708u);

  Bytes out(6, 0xee);
  platform::store_be<std::uint32_t>(out, 1, 0xcafebabe);
  EXPECT_EQ(out, (Bytes{0xee, 0xca, 0xfe, 0xba, 0xbe, 0xee}));
  // Overwrites indexes 4 and 5, the 0xbe stored above and the 0xee filler, with the low byte 0x34
  // first.
  platform::store_le<std::uint16_t>(out, 4, 0x1234);
  EXPECT_EQ(out, (Bytes{0xee, 0xca, 0xfe, 0xba, 0x34, 0x12}));

  Bytes grown{0xaa};
  platform::append_le<std::uint32_t>(grown, 0x01020304);
  platform::append_be<std::uint16_t>(grown, 0x0506);
  platform::append_be<std::uint64_t>(grown, 0x8000000000000001);
  EXPECT_EQ(grown, (Bytes{0xaa, 0x04, 0x03, 0x02, 0x01, 0x05, 0x06, 0x80, 0, 0, 0, 0, 0, 0, 0x01}));
}

TEST(Bytes, WidthsChosenAtRunTime) {
  const Bytes b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(platform::load_be_n(b, 0, 1), 0x01u);
  EXPECT_EQ(platform::load_be_n(b, 2, 3), 0x030405u);
  EXPECT_EQ(platform::load_be_n(b, 1, 8), 0x0203040506070809u);
  Bytes out;
  platform::append_be_n(out, 0x0a0b0c, 3);
  platform::append_be_n(out, 0xff01, 1);  // the low byte only
  EXPECT_EQ(out, (Bytes{0x0a, 0x0b, 0x0c, 0x01}));
  EXPECT_THROW(platform::load_be_n(b, 0, 0), std::invalid_argument);
  EXPECT_THROW(platform::load_be_n(b, 0, 9), std::invalid_argument);
  // Six bytes in, only three of the nine are left, so a width of four is refused as out of range;
  // a width outside 1 to 8 is an invalid argument instead.
  EXPECT_THROW(platform::load_be_n(b, 6, 4), std::out_of_range);
  EXPECT_THROW(platform::append_be_n(out, 1, 16), std::invalid_argument);
}

namespace {
// An offset the optimizer cannot see: with a constant one, GCC warns about the very writes
// the checks refuse.
std::size_t opaque(std::size_t at) {
  // A volatile object has to be read at run time, so the compiler cannot carry the constant
  // through to the caller.
  volatile std::size_t held = at;
  return held;
}
}  // namespace

TEST(Bytes, AccessPastTheEndThrows) {
  const Bytes b(8);
  Bytes out(8);
  EXPECT_NO_THROW(platform::load_le<std::uint64_t>(b));
  // Offset 1 plus eight bytes would need nine, one more than the buffer has.
  EXPECT_THROW(platform::load_le<std::uint64_t>(b, 1), std::out_of_range);
  EXPECT_THROW(platform::load_be<std::uint32_t>(b, 5), std::out_of_range);
  EXPECT_THROW(platform::load_be<std::uint16_t>(b, SIZE_MAX), std::out_of_range);  // no wrap-around
  EXPECT_THROW(platform::store_le<std::uint32_t>(out, opaque(6), 0), std::out_of_range);
  EXPECT_THROW(platform::store_be<std::uint64_t>(out, opaque(9), 0), std::out_of_range);
  EXPECT_EQ(out, Bytes(8)) << "a refused store wrote nothing";
}

TEST(Bytes, HexAndTextViews) {
  EXPECT_EQ(platform::to_hex(Bytes{}), "");
  EXPECT_EQ(platform::to_hex(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  EXPECT_EQ(platform::to_hex(Bytes{0x0f, 0xa5}, platform::HexCase::Upper), "0FA5");
  // The explicit length keeps the NUL in the middle; built from the literal alone, the string
  // would end after the first letter.
  const std::string text("a\0\xff", 3);
  const auto bytes = platform::as_bytes(text);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{'a', 0x00, 0xff}));
  EXPECT_EQ(platform::as_text(bytes), text);
}

TEST(Bytes, HexDigitValuesInEitherCaseAndNothingBesideTheRanges) {
  const std::pair<char, std::optional<std::uint8_t>> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      // The neighbours of each range, and bytes that are negative as a char.
      {'/', {}}, {':', {}}, {'`', {}}, {'g', {}}, {'@', {}}, {'G', {}}, {'\0', {}}, {'\xff', {}}, {' ', {}},
  };
  for (const auto& [c, value] : cases) {
    // Traced as a number, since NUL and 0xff have no readable form as characters.
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(platform::hex_digit_value(c), value);
  }
}
