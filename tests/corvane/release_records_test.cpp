/*
 * Pins how read_release and read_latest turn JSON text into Release and Latest records. Bodies
 * that must read are compared with expected records. Bodies that must be refused sit in tables and
 * go through error_text, which turns the JsonError into a string so that one loop can check every
 * row. Both readers skip unknown keys and refuse wrongly typed fields, but they differ on repeated
 * keys: a platform named twice in the downloads is allowed.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvane/settings/release_info.hpp"
#include "platform/json/json.hpp"

using namespace corvane::settings;
using platform::json::JsonError;

namespace {

// As long as a SHA-256 written in hex, though the readers take shorter text as well.
const std::string HASH(64, 'a');

// The reader's error text, or "" when the body reads.
template <class Read>
std::string error_text(Read read, const std::string& body) {
  // Only JsonError is caught; an exception of another type escapes and fails the test, so a reader
  // can't pass by throwing something else.
  try {
    read(body);
  } catch (const JsonError& e) {
    return e.what();
  }
  // An empty string stands for success, which is why the refusal tests first require the text to
  // be non-empty.
  return "";
}

}  // namespace

TEST(ReleaseRecords, ReleaseReadsEveryFieldAndSkipsUnknownKeysWhateverTheirValue) {
  // The size is 2^64 − 1, the largest value the field holds. Inside the unknown key `extra`, both
  // `b` and `c` repeat and are still skipped, and blanks after the closing brace are accepted.
  const Release full = read_release(R"({"version":"2.4.1","url":"https://example.org/h.ipa","sha256":")" + HASH +
                                    R"(","size":18446744073709551615,"notes":"Fixes.","extra":{"a":[1,{"b":null,"b":2}],"c":1,"c":2}})"
                                    "\r\n\t ");
  EXPECT_EQ(full, (Release{"2.4.1", "https://example.org/h.ipa", HASH, UINT64_MAX, "Fixes."}));

  // Neither the version's form, the address nor the hash is the reader's business.
  const Release bare = read_release(R"({"size":0,"sha256":"xyz","url":"not an address","version":""})");
  // The body has no `notes`, which reads as empty text; the other four fields are required, as the
  // next test shows.
  EXPECT_EQ(bare, (Release{"", "not an address", "xyz", 0, ""}));
}

TEST(ReleaseRecords, ReleaseRefusesWhatBreaksTheRules) {
  // Some rows sit just past a limit: 18446744073709551616 is one more than a 64-bit size can hold.
  // `notes` may be left out but not be null, and a repeated key is refused even when it is
  // unknown, as with `other`.
  const struct {
    const char* body;
    const char* error;  // exact text, or "" for any JSON error
  } cases[] = {
      {R"({"version":"1","sha256":"s","notes":"n"})", "missing field `url`"},  // url before size
      {R"({"url":"u","sha256":"s","size":1})", "missing field `version`"},
      {R"({"version":"1","url":"u","size":1})", "missing field `sha256`"},
      {R"({"version":"1","url":"u","sha256":"s"})", "missing field `size`"},
      {R"({"version":"1","url":"u","sha256":"s","size":1,"size":2})", "duplicate field `size`"},
      {R"({"version":"1","url":"u","sha256":"s","size":1,"other":1,"other":2})", "duplicate field `other`"},
      {R"({"version":"1","url":"u","sha256":"s","size":1,"notes":null})", ""},
      {R"({"version":null,"url":"u","sha256":"s","size":1})", ""},
      {R"({"version":"1","url":"u","sha256":"s","size":"12"})", ""},
      {R"({"version":"1","url":"u","sha256":"s","size":-1})", ""},
      {R"({"version":"1","url":"u","sha256":"s","size":1.5})", ""},
      {R"({"version":"1","url":"u","sha256":"s","size":18446744073709551616})", ""},
      {R"({"version":1,"url":"u","sha256":"s","size":1})", ""},
      {R"({"Version":"1","url":"u","sha256":"s","size":1})", "missing field `version`"},  // keys match exactly
      {R"({"version":"1","url":"u","sha256":"s","size":1} {"version":"2"})", ""},
      {R"({"version":"1","url":"u","sha256":"s","size":1} x)", ""},
      {R"(["1","u","s",1])", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string error = error_text(read_release, c.body);
    EXPECT_NE(error, "");
    // Tests the first character: an empty expected text ends the check here, so such a row demands
    // an error without fixing its wording.
    if (*c.error) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(ReleaseRecords, LatestReadsItsDownloadsAndKeepsALaterRepeatOfAPlatform) {
  // linux-aarch64 comes twice, with 1.0 and then 1.2, and 1.2 stays. The repeated `x` inside the
  // unknown `sha` doesn't matter.
  const Latest latest = read_latest(
      R"({"downloads":{"linux-aarch64":{"version":"1.0","sha":{"x":1,"x":2}},"linux-x86_64":{"version":"1.1"},)"
      R"("linux-aarch64":{"version":"1.2"}},"page":"https://example.org/corvane","x":null})");
  EXPECT_EQ(latest.page, "https://example.org/corvane");
  EXPECT_EQ(latest.downloads, (std::map<std::string, Download>{{"linux-aarch64", {"1.2"}}, {"linux-x86_64", {"1.1"}}}));

  // Without `downloads` the map is empty; a null there is refused, as the table below shows.
  EXPECT_EQ(read_latest(R"({"page":"p"})"), (Latest{"p", {}}));
}

TEST(ReleaseRecords, LatestRefusesWhatBreaksTheRules) {
  // Repeats are tolerated among platform names alone: a second `page`, `downloads` or `version`
  // within one download is refused.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"downloads":{}})", "missing field `page`"},
      {R"({"page":"p","downloads":{"linux-aarch64":{}}})", "missing field `version`"},
      // A replaced entry is still read, and still has to be a download.
      {R"({"page":"p","downloads":{"linux-aarch64":{},"linux-aarch64":{"version":"1"}}})", "missing field `version`"},
      {R"({"page":"p","downloads":{"a":{"version":"1","version":"2"}}})", "duplicate field `version`"},
      {R"({"page":"p","page":"q"})", "duplicate field `page`"},
      {R"({"page":"p","downloads":{},"downloads":{}})", "duplicate field `downloads`"},
      {R"({"page":null})", ""},
      {R"({"page":"p","downloads":null})", ""},
      {R"({"page":"p","downloads":[{"version":"1"}]})", ""},
      {R"({"page":"p","downloads":{"a":{"version":2}}})", ""},
      {R"({"page":"p","downloads":{"a":"1.0"}})", ""},
      {R"({"page":"p"}{"page":"q"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string error = error_text(read_latest, c.body);
    EXPECT_NE(error, "");
    if (*c.error) {
      EXPECT_EQ(error, c.error);
    }
  }
}
