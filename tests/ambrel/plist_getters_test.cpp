// Typed property-list getters, their error texts and the sensitive attachments they carry.
#include <gtest/gtest.h>

#include <functional>

#include "ambrel/util/plist.hpp"
#include "tests/support/scoped_env.hpp"

using ambrel::Report;
using platform::plist::Dictionary;
namespace getters = ambrel::util::plist;

namespace {

// Runs the callable and hands back a copy of the Report it throws, so that a test can look at its
// text, causes and attachments after the throw. An exception of another type is not caught here
// and fails the test by itself. When nothing is thrown, ADD_FAILURE only records the failure, so a
// Report is still returned and the remaining cases of a table go on.
Report failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Report& r) {
    return r;
  }
  ADD_FAILURE() << "nothing was thrown";
  return Report("nothing thrown");
}

// The size check is not fatal, which is why the index below has its own guard: a Report without
// attachments gives an empty string and a recorded failure, not an out-of-range access.
std::string attachment_text(const Report& r) {
  EXPECT_EQ(r.attachments().size(), 1u);
  std::string out;
  if (!r.attachments().empty()) r.attachments()[0]->display(out);
  return out;
}

// Several entries are near misses of another kind: "digits" and "flag_text" are strings that look
// like a number and a boolean, "real" is a whole number held as floating point, and "huge" is the
// largest unsigned 64-bit value, beyond the signed range. A getter that converted between kinds
// would accept them and break the table below.
const Dictionary kSample{
    {"name", "Halvex"},
    {"count", std::int64_t{-1}},
    {"huge", std::uint64_t{18446744073709551615ull}},
    {"flag", true},
    {"flag_text", "true"},
    {"digits", "42"},
    {"real", 3.0},
    {"blob", platform::plist::Bytes{1, 2, 3}},
    {"inner", Dictionary{{"k", "v"}}},
};

}  // namespace

TEST(PlistGetters, YieldTheValueOfTheirKindOnly) {
  EXPECT_EQ(getters::plist_get_string(kSample, "name"), "Halvex");
  EXPECT_EQ(getters::plist_get_str(kSample, "name"), "Halvex");
  EXPECT_EQ(getters::plist_get_signed_integer(kSample, "count"), -1);
  EXPECT_TRUE(getters::plist_get_bool(kSample, "flag"));
  // The getter is called twice, once for each end of the range. That is valid only because both
  // calls refer to the same bytes inside kSample; a getter returning a fresh copy would pair
  // iterators of two different containers.
  EXPECT_EQ(std::vector<std::uint8_t>(getters::plist_get_data(kSample, "blob").begin(),
                                      getters::plist_get_data(kSample, "blob").end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(getters::plist_get_dictionary(kSample, "inner").get_string("k") != nullptr, true);

  struct Case {
    const char* what;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"string from an integer", [] { getters::plist_get_string(kSample, "count"); }, "Plist missing string for key 'count'"},
      {"string missing", [] { getters::plist_get_string(kSample, "absent"); }, "Plist missing string for key 'absent'"},
      {"str from data", [] { getters::plist_get_str(kSample, "blob"); }, "Plist missing string for key 'blob'"},
      {"integer from digits", [] { getters::plist_get_signed_integer(kSample, "digits"); },
       "Plist missing signed integer for key 'digits'"},
      {"integer above INT64_MAX", [] { getters::plist_get_signed_integer(kSample, "huge"); },
       "Plist missing signed integer for key 'huge'"},
      {"integer from a real", [] { getters::plist_get_signed_integer(kSample, "real"); },
       "Plist missing signed integer for key 'real'"},
      {"bool from \"true\"", [] { getters::plist_get_bool(kSample, "flag_text"); }, "Plist missing boolean for key 'flag_text'"},
      {"data from a string", [] { getters::plist_get_data(kSample, "name"); }, "Plist missing data for key 'name'"},
      {"dictionary from a string", [] { getters::plist_get_dictionary(kSample, "name"); },
       "Plist missing dictionary for key 'name'"},
      {"key matched case-sensitively", [] { getters::plist_get_string(kSample, "Name"); },
       "Plist missing string for key 'Name'"},
  };
  corvane::testing::ScopedEnv env;
  // The variable has to be absent for the whole loop, since a value from the developer's own shell
  // would make the attachments show the dictionary and not the placeholder.
  env.set("DEBUG_SENSITIVE", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report r = failure_of(c.call);
    EXPECT_EQ(r.context_text(), c.text);
    // The getter's Report is the root of the failure: the message is its own context, with no
    // underlying cause behind it.
    EXPECT_TRUE(r.causes().empty());
    EXPECT_EQ(attachment_text(r), std::string(getters::kSensitivePlaceholder) + "\n");
  }
}

TEST(SensitivePlistAttachment, ShowsMaskedContentsOnlyWhileDebugSensitiveIsSet) {
  const Dictionary reply{
      {"adsid", "000123-05-abcd"},
      {"GsIdmsToken", "secret-token-value"},
      {"t", Dictionary{{"com.apple.gs.idms.pet", Dictionary{{"token", "pet-secret"}, {"duration", 300}}}}},
      {"sk", platform::plist::Bytes(32, 7)},
      {"status-code", 200},
  };
  // Built before the variable is touched and displayed in three states below, so the choice
  // between placeholder and contents must be made at each display, not at construction.
  getters::SensitivePlistAttachment attachment(reply);
  corvane::testing::ScopedEnv env;

  env.set("DEBUG_SENSITIVE", std::nullopt);
  std::string hidden;
  attachment.display(hidden);
  // Written out in full, so this line pins the wording that the other tests take from
  // kSensitivePlaceholder.
  EXPECT_EQ(hidden, "<Potentially sensitive data - set DEBUG_SENSITIVE env variable to see contents>\n");

  env.set("DEBUG_SENSITIVE", "");  // empty counts as set
  std::string shown;
  attachment.display(shown);
  // Masking goes by key and reaches nested dictionaries, while the layout, the order of entries
  // and the numbers stay readable. A masked value keeps its kind and size: "secret-token-value"
  // becomes 18 bytes, "pet-secret" 10, and the "sk" data 32.
  EXPECT_EQ(shown,
            "{\n"
            "  \"adsid\": \"000123-05-abcd\",\n"
            "  \"GsIdmsToken\": <redacted String, 18 bytes>,\n"
            "  \"t\": {\n"
            "    \"com.apple.gs.idms.pet\": {\n"
            "      \"token\": <redacted String, 10 bytes>,\n"
            "      \"duration\": 300\n"
            "    }\n"
            "  },\n"
            "  \"sk\": <redacted Data, 32 bytes>,\n"
            "  \"status-code\": 200\n"
            "}\n");

  env.set("DEBUG_SENSITIVE", "\xff\xfe");  // not Unicode text: not set
  std::string invalid;
  attachment.display(invalid);
  EXPECT_EQ(invalid, hidden);
}

TEST(SensitiveTextAttachment, RawTextOnlyWhileDebugSensitiveIsSet) {
  getters::SensitiveTextAttachment attachment("<html>token=abc</html>");
  corvane::testing::ScopedEnv env;
  env.set("DEBUG_SENSITIVE", std::nullopt);
  std::string hidden;
  attachment.display(hidden);
  EXPECT_EQ(hidden, std::string(getters::kSensitivePlaceholder) + "\n");
  env.set("DEBUG_SENSITIVE", "1");
  std::string shown;
  attachment.display(shown);
  // Unlike the dictionary attachment, text is shown without masking, so "token=abc" appears as it
  // is, followed by a newline.
  EXPECT_EQ(shown, "<html>token=abc</html>\n");
}

TEST(KeepAsciiAlphanumeric, KeepsLettersAndDigitsInOrder) {
  // Bytes are judged one by one against ASCII: the two UTF-8 bytes of the accented letter are both
  // dropped, which leaves "caf" joined to "groupx". Input without a letter or digit gives an empty
  // string, not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"Halvex App 2", "HalvexApp2"},
      {"caf\xc3\xa9-group.x", "cafgroupx"},
      {"---", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(getters::keep_ascii_alphanumeric(in), out) << in;
}
