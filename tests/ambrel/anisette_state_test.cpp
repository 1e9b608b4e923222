/*
 * Checks how an anisette state is read from and written to a property list. Small helpers build
 * XML records from base64 entries, and the tests feed the resulting bytes to read_state, compare
 * the state it returns, or examine the text of the UnreadableState it throws. The writing tests go
 * the other way: write_state turns a state into bytes, which are searched as text and read back. A
 * fresh state from new_ has no blob, so adi_pb has to be set before it can be written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ambrel/anisette/remote_v3/state.hpp"
#include "platform/plist/value.hpp"

namespace state = ambrel::anisette::remote_v3::state;
namespace plist = platform::plist;
using state::AnisetteState;
using state::Bytes;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Base64 of 16 bytes 00..0f and of the blob "blob".
constexpr const char* kId16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kBlob = "YmxvYg==";

// Wraps the entries in an XML property list whose top level is a dictionary. Whatever is in after
// lands behind the closing plist tag, which is how the trailing content case is made.
std::string record(const std::string& entries, const std::string& after = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         entries + "</dict></plist>\n" + after;
}

// Neither argument is escaped or checked, so key must be plain text without XML markup.
std::string data_entry(const std::string& key, const std::string& base64) {
  return "<key>" + key + "</key><data>" + base64 + "</data>";
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Values wrap at 256, so sequence(300) runs 0 to 255 and then 0 to 43.
Bytes sequence(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

}  // namespace

TEST(AnisetteState, NewStateHasRandomIdentifierAndNoBlob) {
  AnisetteState a = AnisetteState::new_();
  // Two states are needed because a single one could not show that the identifier differs from
  // call to call.
  AnisetteState b = AnisetteState::new_();
  EXPECT_FALSE(a.adi_pb);
  EXPECT_NE(a.keychain_identifier, b.keychain_identifier);
}

TEST(AnisetteState, ReadsWellFormedRecords) {
  const AnisetteState expected{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, bytes_of("blob")};
  // The binary record sets the keys in the opposite order to the first XML case and must still
  // give the same state.
  plist::Dictionary binary_record;
  binary_record.set("adi_pb", bytes_of("blob"));
  binary_record.set("keychain_identifier", sequence(16));
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"xml", bytes_of(record(data_entry("keychain_identifier", kId16) + data_entry("adi_pb", kBlob)))},
      {"keys in the other order", bytes_of(record(data_entry("adi_pb", kBlob) + data_entry("keychain_identifier", kId16)))},
      {"extra key", bytes_of(record("<key>note</key><string>x</string>" + data_entry("keychain_identifier", kId16) +
                                    data_entry("adi_pb", kBlob)))},
      {"binary", plist::to_binary(plist::Value(binary_record))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state::read_state(c.bytes), expected);
  }
}

TEST(AnisetteState, RefusesEveryMalformedRecordWithTheUnreadableError) {
  const std::string id = data_entry("keychain_identifier", kId16);
  const std::string blob = data_entry("adi_pb", kBlob);
  // The column why is a piece of the message that the error must contain. The two identifiers of
  // wrong length sit on either side of 16: 20 base64 characters without padding give 15 bytes, and
  // 24 with one padding sign give 17.
  const struct {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"empty", "", ""},
      {"not a property list", "anisette", ""},
      {"identifier of 15 bytes", record(data_entry("keychain_identifier", "AAECAwQFBgcICQoLDA0O") + blob), "15 bytes"},
      {"identifier of 17 bytes", record(data_entry("keychain_identifier", "AAECAwQFBgcICQoLDA0ODxA=") + blob), "17 bytes"},
      {"no blob", record(id), "missing 'adi_pb'"},
      {"no identifier", record(blob), "missing 'keychain_identifier'"},
      {"blob as a base64 string", record(id + "<key>adi_pb</key><string>YmxvYg==</string>"), "'adi_pb' is String"},
      {"identifier as an integer", record("<key>keychain_identifier</key><integer>1</integer>" + blob), "Integer"},
      {"repeated key", record(id + blob + data_entry("adi_pb", kBlob)), ""},
      {"trailing content", record(id + blob, "<plist/>"), ""},
      {"top level is an array", "<plist version=\"1.0\"><array><data>AAEC</data></array></plist>", "not a dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      state::read_state(bytes_of(c.bytes));
      // Reached only when read_state returns normally. An exception of another type is not caught
      // here, so it fails the test and ends the loop.
      ADD_FAILURE() << "read";
    } catch (const state::UnreadableState& e) {
      const std::string text = e.what();
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(text.rfind("Unreadable anisette state: ", 0), 0u) << text;
      EXPECT_THAT(text, HasSubstr(c.why));
    }
  }
}

TEST(AnisetteState, WritesXmlWithIdentifierFirstAndReadsBack) {
  AnisetteState s = AnisetteState::new_();
  // 300 bytes take in all 256 byte values, so the round trip below covers each of them.
  s.adi_pb = sequence(300);
  const Bytes written = state::write_state(s);
  const std::string text(written.begin(), written.end());
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist", 0), 0u) << text;
  const auto id_at = text.find("<key>keychain_identifier</key>");
  const auto blob_at = text.find("<key>adi_pb</key>");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // blob key would otherwise pass as coming after the identifier.
  ASSERT_NE(id_at, std::string::npos);
  ASSERT_NE(blob_at, std::string::npos);
  EXPECT_LT(id_at, blob_at);
  EXPECT_EQ(state::read_state(written), s);

  // A record read with an extra key, or in binary form, is written back as the plain XML record.
  const AnisetteState extra = state::read_state(
      bytes_of(record("<key>note</key><string>x</string>" + data_entry("adi_pb", kBlob) +
                      data_entry("keychain_identifier", kId16))));
  // The lambda keeps the bytes in a local variable so that begin and end belong to the same
  // object.
  const std::string rewritten = [&] { auto b = state::write_state(extra); return std::string(b.begin(), b.end()); }();
  EXPECT_THAT(rewritten, Not(HasSubstr("note")));
  // A binary property list starts with the characters "bplist".
  EXPECT_THAT(rewritten, Not(HasSubstr("bplist")));
}

TEST(AnisetteState, WritingWithoutBlobIsAnError) {
  EXPECT_THROW(state::write_state(AnisetteState::new_()), std::logic_error);
}
