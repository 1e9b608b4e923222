#include <gtest/gtest.h>

#include <string>

#include "corrick/utf8.hpp"

namespace {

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
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(corrick::first_invalid_utf8(bytes), c.bad) << c.bytes;
  }
}

}  // namespace
