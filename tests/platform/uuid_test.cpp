/*
 * Checks that UUID bytes come out as grouped hex in the case asked for, and that random ones have
 * the right shape and do not repeat within 64 draws.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/crypto/uuid.hpp"

namespace crypto = platform::crypto;
using ::testing::AnyOf;

TEST(Uuid, TextOfKnownBytes) {
  const crypto::UuidBytes bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(crypto::format_uuid(bytes, crypto::HexCase::Lower), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(crypto::format_uuid(bytes, crypto::HexCase::Upper), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

TEST(Uuid, RandomOnesCarryVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string text = crypto::random_uuid_upper();
    ASSERT_EQ(text.size(), 36u);
    // With hyphens at 8, 13 and 18, index 14 starts the third group, the version digit, and index
    // 19 the fourth, whose top bits 10 allow 8 to B.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_THAT(text[19], AnyOf('8', '9', 'A', 'B')) << text;
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}
