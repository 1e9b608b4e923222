/*
 * Checks how an entitlement dictionary becomes a DER blob, an XML blob and a set of executable
 * segment flags. For DER, a test writes the expected key/value pairs as hex, blob_hex wraps them
 * in the outer headers, and the result is compared with the hex of the real encoder's output.
 * Values that DER cannot carry go through error_of, which turns the thrown error into a string for
 * comparison. The tests share no state and can run in any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "sealwright/entitlements.hpp"
#include "sealwright/error.hpp"

using namespace sealwright;
namespace plist = platform::plist;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

std::string hex(const Bytes& b) { return platform::to_hex(b); }

// The DER body of a dictionary whose pairs encode to `pairs_hex`, with the blob header.
std::string blob_hex(const std::string& pairs_hex) {
  // Two hex digits make one byte, and DER lengths count bytes, so string sizes are halved here and
  // below.
  const std::size_t pairs = pairs_hex.size() / 2;
  // Lengths under 128 take one byte; from 128 to 255 they take the prefix 81 and one byte. A
  // longer length would need another prefix, so expected blobs built here must keep their contents
  // below 256 bytes.
  auto len = [](std::size_t n) { return (n < 128 ? "" : "81") + fmt::format("{:02x}", n); };
  const std::string inner = "020101b0" + len(pairs) + pairs_hex;
  const std::string body = "70" + len(inner.size() / 2) + inner;
  // The length in the header counts the 8 header bytes too. With no pairs, inner is 5 bytes and
  // body 7, giving 15, the 0000000f that EmptyDictionary spells out.
  return fmt::format("fade7172{:08x}", body.size() / 2 + 8) + body;
}

// Returns the message of the error the DER encoder throws and checks its kind on the way. When
// nothing is thrown the result is "no error", which matches none of the expected texts, so the
// caller's comparison fails with a readable value.
std::string error_of(const Dictionary& d) {
  try {
    der_entitlements_blob(d);
  } catch (const CodeSignError& e) {
    EXPECT_EQ(e.kind(), CodeSignError::Kind::UnsupportedEntitlement);
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(DerEntitlements, EmptyDictionary) {
  EXPECT_EQ(hex(der_entitlements_blob({})), "fade71720000000f70050201" "01b000");
}

TEST(DerEntitlements, ValueEncodings) {
  struct Case {
    Value value;
    const char* encoded;
  };
  // DER integers are signed and as short as possible: 127 fits in 7f, but 128 needs a leading 00
  // or it would read as negative. For the same reason the largest 64-bit value takes nine content
  // bytes. An empty array and an empty dictionary differ in their tag, 30 against 31.
  const Case cases[] = {
      {Value(true), "0101ff"},
      {Value(false), "010100"},
      {Value(0), "020100"},
      {Value(127), "02017f"},
      {Value(128), "02020080"},
      {Value(std::uint64_t{0xffffffffffffffff}), "020900ffffffffffffffff"},
      {Value("a"), "0c0161"},
      {Value(Array{}), "3000"},
      {Value(Dictionary{}), "3100"},
      {Value(Array{Value(1), Value("x")}), "30060201010c0178"},
  };
  for (const auto& c : cases) {
    Dictionary d;
    d.set("k", c.value);
    // SEQUENCE { UTF8String "k", value }
    const std::string value_hex = c.encoded;
    // The 3 is the encoded key, 0c 01 6b. For true, the value adds 3 more bytes, so the pair
    // starts with 30 06.
    const std::string pair = fmt::format("30{:02x}0c016b", 3 + value_hex.size() / 2) + value_hex;
    EXPECT_EQ(hex(der_entitlements_blob(d)), blob_hex(pair)) << c.encoded;
  }
}

TEST(DerEntitlements, KeysSortedByBytesAtEveryLevel) {
  Dictionary inner;
  inner.set("b", Value(1));
  inner.set("a", Value(2));
  Dictionary d;
  d.set("b", Value(true));
  d.set("ab", Value(Dictionary(inner)));
  d.set("a", Value(false));
  // a, ab, b; inside ab: a, b.
  const std::string a = "30060c0161010100";
  // The two inner pairs take 8 bytes each, hence 31 10. With the 4-byte key "ab" in front, the
  // whole pair holds 4 + 2 + 16 = 22 bytes, the 16 hex in the next line.
  const std::string ab_inner = "31103006" "0c0161020102" "3006" "0c0162020101";
  const std::string ab = "30160c026162" + ab_inner;
  const std::string b = "30060c01620101ff";
  EXPECT_EQ(hex(der_entitlements_blob(d)), blob_hex(a + ab + b));

  // A comparison of signed chars would see 0xc3 as negative and put this key before "z".
  Dictionary high;
  high.set("\xc3\xa9", Value(1));  // bytes above ASCII sort after it
  high.set("z", Value(2));
  const std::string z = "30060c017a020102", e = "30070c02c3a9020101";
  EXPECT_EQ(hex(der_entitlements_blob(high)), blob_hex(z + e));
}

TEST(DerEntitlements, LongKeyGetsLongFormLength) {
  const std::string key(200, 'k');
  Dictionary d;
  d.set(key, Value(true));
  const Bytes blob = der_entitlements_blob(d);
  // pair: 30 81 ce | 0c 81 c8 <200 bytes> | 01 01 ff
  const Bytes pair_start = {0x30, 0x81, 0xce, 0x0c, 0x81, 0xc8};
  const Bytes body_start = {0x70, 0x81, 0xd7, 0x02, 0x01, 0x01, 0xb0, 0x81, 0xd1};
  EXPECT_EQ(Bytes(blob.begin() + 8, blob.begin() + 17), body_start);
  EXPECT_EQ(Bytes(blob.begin() + 17, blob.begin() + 23), pair_start);
  EXPECT_EQ(blob.size(), 8u + 3 + 3 + 3 + 3 + 3 + 200 + 3);
}

TEST(DerEntitlements, UnencodableValuesNameTheirPath) {
  Dictionary nested;
  nested.set("inner", Value(1.5));
  struct Case {
    Dictionary dict;
    const char* text;
  };
  // Array positions in the path count from zero, so the third element is list[2]. A real is
  // refused even when it is whole, as 1.0 in the last case shows.
  const Case cases[] = {
      {Dictionary{{"level", Value(2.5)}}, "unsupported entitlement value for key $.level"},
      {Dictionary{{"list", Value(Array{Value("a"), Value(1), Value(plist::Bytes{1})})}},
       "unsupported entitlement value for key $.list[2]"},
      {Dictionary{{"outer", Value(nested)}}, "unsupported entitlement value for key $.outer.inner"},
      {Dictionary{{"n", Value(-1)}}, "unsupported entitlement value for key $.n"},
      {Dictionary{{"d", Value(plist::Date{1})}}, "unsupported entitlement value for key $.d"},
      {Dictionary{{"u", Value(plist::Uid{1})}}, "unsupported entitlement value for key $.u"},
      // Insertion order decides which failure is reported, not the sorted order.
      {Dictionary{{"z", Value(plist::Bytes{})}, {"a", Value(1.0)}}, "unsupported entitlement value for key $.z"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.dict), c.text);
}

TEST(XmlEntitlements, BlobHoldsTheWriterOutputUnchanged) {
  Dictionary d{{"get-task-allow", Value(true)}, {"data", Value(plist::Bytes{1, 2})}};
  const Bytes xml = entitlements_xml(d);
  const std::string expected = plist::to_xml(Value(d));
  EXPECT_EQ(std::string(xml.begin(), xml.end()), expected);
  const Bytes blob = xml_entitlements_blob(d);
  // A fatal check, because the slices below need at least the 8 header bytes to exist.
  ASSERT_EQ(blob.size(), xml.size() + 8);
  EXPECT_EQ(hex(Bytes(blob.begin(), blob.begin() + 4)), "fade7171");
  EXPECT_EQ(Bytes(blob.begin() + 8, blob.end()), xml);
}

TEST(ExecSegmentFlags, BooleanEntitlementsSetBits) {
  struct Case {
    Dictionary dict;
    bool main;
    std::uint64_t flags;
  };
  // The value must be the boolean true and the key must match in case: the string "true" and
  // "Get-Task-Allow" set nothing. 0x3f0 is the six bits from 0x10 to 0x200; as get-task-allow is
  // absent from that case, 0x10 must also come from another key.
  const Case cases[] = {
      {{}, false, 0},
      {{}, true, 0x1},
      {{{"get-task-allow", Value(true)}}, true, 0x11},
      {{{"get-task-allow", Value(true)}}, false, 0x10},
      {{{"get-task-allow", Value("true")}}, true, 0x1},
      {{{"get-task-allow", Value(false)}}, false, 0},
      {{{"Get-Task-Allow", Value(true)}}, false, 0},
      {{{"run-unsigned-code", Value(true)},
        {"com.apple.private.cs.debugger", Value(true)},
        {"dynamic-codesigning", Value(true)},
        {"com.apple.private.skip-library-validation", Value(true)},
        {"com.apple.private.amfi.can-load-cdhash", Value(true)},
        {"com.apple.private.amfi.can-execute-cdhash", Value(true)}},
       false,
       0x3f0},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_segment_flags(c.dict, c.main), c.flags);
}
