// The two-factor rules that need no peer: the Apple ID mask, the readers of the
// service's JSON replies, what a text-message reply means, the request bodies, and the
// debug renderings the log lines and the step-limit message use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ambrel/auth/apple_account.hpp"
#include "tests/support/failure.hpp"

namespace account = ambrel::auth::apple_account;
using account::ServiceError;
using account::SmsRequestOutcome;
using platform::json::Json;

namespace {

template <class F>
std::string failure_of(F&& call) {
  return corvane::testing::chain_of_failure(std::forward<F>(call));
}

// `extra` goes in raw before "id", so it must be empty or end with a comma. It can add an unknown
// key or repeat an existing one, which a JSON value built in memory could not express.
std::string number(std::uint32_t id, const char* extra = "") {
  return std::string(R"({"numberWithDialCode":"+1 •••07","lastTwoDigits":"07","pushMode":"sms",)") + extra +
         R"("id":)" + std::to_string(id) + "}";
}

// A 412 challenge body for number 7 with one member replaced by `replacement` (or the
// plain body when `member` is empty).
std::string challenge(const std::string& member = "", const std::string& replacement = "") {
  // The default passes every check: six digits and all four flags false. A test that replaces this
  // member must supply the whole object again, since a missing flag is itself a reason for
  // refusal.
  std::string security =
      R"({"length":6,"tooManyCodesSent":false,"tooManyCodesValidated":false,"securityCodeLocked":false,)"
      R"("securityCodeCooldown":false})";
  std::string members[][2] = {
      {"mode", R"("sms")"},
      {"type", R"("verification")"},
      {"authenticationType", R"("hsa2")"},
      {"trustedPhoneNumbers", "[" + number(1) + "," + number(7) + "]"},
      {"trustedPhoneNumber", number(7)},
      {"securityCode", security},
  };
  std::string out = "{";
  for (auto& [name, value] : members) {
    // Anything longer than the opening brace means a member has already been written.
    if (out.size() > 1) out += ",";
    // `replacement` is inserted as raw JSON, so a string needs its own quotes, as in R"("voice")".
    // A member name that matches nothing silently yields the plain body.
    out += "\"" + name + "\":" + (name == member ? replacement : value);
  }
  return out + "}";
}

}  // namespace

// The last character is shown only when the local part has at least three: "abc" gives "a***c" but
// "ab" gives "a***", since otherwise nothing would be hidden. There are three stars whatever the
// length. "éa" is three bytes but two characters, so counting bytes would wrongly reveal its end.
TEST(MaskEmail, KeepsFirstAndLastCharacterOfTheLocalPart) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"halvex.tester@example.com", "h***r@example.com"},
      {"abc@x", "a***c@x"},
      {"ab@example.com", "a***@example.com"},
      {"a@example.com", "a***@example.com"},
      {"no-at-sign", "***"},
      {"", "***"},
      {"@example.com", "***@example.com"},
      {"x@y@z", "x***@y@z"},        // the first at sign splits; the rest is unchanged
      {"élise@example.fr", "é***e@example.fr"},  // by characters, not bytes
      {"éa@example.fr", "é***@example.fr"},
      {"a€€€€b€@example.com", "a***€@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(account::mask_email(c.in), c.out);
  }
}

TEST(TrustedNumbers, EveryKeyRequiredAndIdsAreUnsigned32Bit) {
  auto read = [](const std::string& text) { return account::trusted_numbers_from_json(Json::parse(text)); };
  // 4294967295 is 2^32 - 1, the largest id accepted, and the unknown "extra" member is ignored.
  EXPECT_EQ(read("[" + number(4294967295u, R"("extra":[1],)") + "]"),
            (std::vector<account::TrustedNumber>{{"+1 •••07", "07", "sms", 4294967295u}}));
  // Read as a generic value, a repeated key keeps its last value.
  EXPECT_EQ(read(R"([{"numberWithDialCode":"a","lastTwoDigits":"b","pushMode":"c","id":1,"id":2}])").at(0).id, 2u);
  // The ids are one past the 32-bit range, negative, fractional and quoted; then come a missing
  // key, a wrongly typed one, an element that is no object and a top level that is no array. One
  // bad entry refuses the whole list.
  const char* bad[] = {
      R"([{"numberWithDialCode":"a","lastTwoDigits":"b","pushMode":"c","id":4294967296}])",
      R"([{"numberWithDialCode":"a","lastTwoDigits":"b","pushMode":"c","id":-1}])",
      R"([{"numberWithDialCode":"a","lastTwoDigits":"b","pushMode":"c","id":1.5}])",
      R"([{"numberWithDialCode":"a","lastTwoDigits":"b","pushMode":"c","id":"1"}])",
      R"([{"numberWithDialCode":"a","lastTwoDigits":"b","id":1}])",
      R"([{"numberWithDialCode":1,"lastTwoDigits":"b","pushMode":"c","id":1}])",
      R"([1])",
      R"({"id":1})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read(text), platform::json::JsonError);
  }
  // The string fields are quoted and the id is bare, in the order dial code, digits, push mode,
  // id.
  EXPECT_EQ(account::debug_string(read("[" + number(7) + "]")),
            R"([TrustedNumber { number_with_dial_code: "+1 •••07", last_two_digits: "07", push_mode: "sms", id: 7 }])");
}

// The texts end up under "Failed to parse trusted phone numbers" in the log.
TEST(TrustedNumbers, RefusalsNameTheFieldAndANumberOutOfRangeIsAnInvalidValue) {
  // The quoted id "1" gets the same text as an id out of range, whereas a number where a string
  // belongs is named as an invalid type. Errors about the array or its elements name no field,
  // because none has been reached.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"([{"numberWithDialCode":"a","lastTwoDigits":"b","pushMode":"c","id":4294967296}])",
       "invalid value for field `id`, expected an integer from 0 to 4294967295"},
      {R"([{"numberWithDialCode":"a","lastTwoDigits":"b","pushMode":"c","id":"1"}])",
       "invalid value for field `id`, expected an integer from 0 to 4294967295"},
      {R"([{"numberWithDialCode":"a","lastTwoDigits":"b","id":1}])", "missing field `pushMode`"},
      {R"([{"numberWithDialCode":1,"lastTwoDigits":"b","pushMode":"c","id":1}])",
       "invalid type: number for field `numberWithDialCode`, expected a string"},
      {"[1]", "invalid type: number, expected an object"},
      {R"({"id":1})", "invalid type: object, expected an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure_of([&] { account::trusted_numbers_from_json(Json::parse(c.text)); }), c.error);
  }
  // The code length is read as an 8-bit value, so 256 is one too many. This object also lacks
  // flags, yet the length is what gets reported.
  EXPECT_EQ(failure_of([&] {
              account::read_sms_challenge(challenge("securityCode", R"({"length":256,"tooManyCodesSent":false})"));
            }),
            "invalid value for field `length`, expected an integer from 0 to 255");
}

// Only the first entry is used, and a field that is missing or not a string takes its default: the
// numeric code -21669 becomes "unknown". An entry that is no object still counts as an error with
// all defaults. An empty list, a list of the wrong shape or a body that is not JSON gives nullopt
// without throwing, so callers can pass any reply body.
TEST(ServiceErrors, FirstEntryWithDefaults) {
  const struct {
    const char* body;
    std::optional<ServiceError> want;
  } cases[] = {
      {R"({"serviceErrors":[{"code":"-21669","title":"T","message":"M"},{"code":"2"}]})", ServiceError{"-21669", "T", "M"}},
      {R"({"serviceErrors":[{"code":-21669}]})", ServiceError{"unknown", "No title provided", "No message provided"}},
      {R"({"serviceErrors":["text"]})", ServiceError{"unknown", "No title provided", "No message provided"}},
      {R"({"serviceErrors":[]})", std::nullopt},
      {R"({"serviceErrors":{"code":"1"}})", std::nullopt},
      {R"([{"serviceErrors":[{"code":"1"}]}])", std::nullopt},
      {"<html>busy</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(account::service_errors_message(c.body), c.want);
  }
}

// The checks run in a fixed order. 201 means sent even if the body lists service errors; otherwise
// a service error wins; after that, only a 412 whose body is a complete challenge for the
// requested number counts as one already active. Everything else throws with the status and the
// body.
TEST(SmsRequestError, StatusThenServiceErrorsThenAChallengeForThisNumber) {
  using Kind = SmsRequestOutcome::Kind;
  const std::string errors = R"({"serviceErrors":[{"code":"-22979","title":"T","message":"M"}]})";
  const std::string failed412 = "SMS 2FA request failed with http status 412: ";
  // Each refused 412 challenge departs from the accepted one in a single point. For "another
  // number", id 1 is in the trusted list but the challenge itself is for 7; in the row after it,
  // the challenge is for 7 but the list holds only 1. The repeated "pushMode" is refused even
  // though both values agree, unlike in the plain number list, where the last value wins.
  const struct {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::uint32_t id;
    std::optional<Kind> want;  // nullopt: fails with "SMS 2FA request failed with http status ..."
  } cases[] = {
      {"201 with service errors is sent", 201, errors, 7, Kind::Sent},
      {"service error", 400, errors, 7, Kind::ServiceError},
      {"412 challenge for this number", 412, challenge(), 7, Kind::ChallengeActive},
      {"412 challenge for another number", 412, challenge(), 1, std::nullopt},
      {"412 challenge not listing the number", 412, challenge("trustedPhoneNumbers", "[" + number(1) + "]"), 7,
       std::nullopt},
      {"412 length 4", 412, challenge("securityCode", R"({"length":4,"tooManyCodesSent":false,"tooManyCodesValidated":false,"securityCodeLocked":false,"securityCodeCooldown":false})"), 7, std::nullopt},
      {"412 locked", 412, challenge("securityCode", R"({"length":6,"tooManyCodesSent":false,"tooManyCodesValidated":false,"securityCodeLocked":true,"securityCodeCooldown":false})"), 7, std::nullopt},
      {"412 other mode", 412, challenge("mode", R"("voice")"), 7, std::nullopt},
      {"412 a key given twice", 412, challenge("trustedPhoneNumber", number(7, R"("pushMode":"sms",)")), 7, std::nullopt},
      {"412 a flag missing", 412, challenge("securityCode", R"({"length":6,"tooManyCodesSent":false,"tooManyCodesValidated":false,"securityCodeLocked":false})"), 7, std::nullopt},
      {"412 not JSON", 412, "Precondition Failed", 7, std::nullopt},
      {"500 plain", 500, "oops", 7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      const SmsRequestOutcome outcome = account::sms_request_error(c.status, c.body, c.id);
      EXPECT_EQ(outcome.kind, *c.want);
      if (*c.want == Kind::ServiceError) {
        // The outcome carries the parsed error, compared only for this kind.
        EXPECT_EQ(outcome.error, (ServiceError{"-22979", "T", "M"}));
      }
    } else {
      // The body as far as a failure text quotes it (a longer one is cut past 500 bytes).
      EXPECT_THAT(failure_of([&] { account::sms_request_error(c.status, c.body, c.id); }),
                  ::testing::StartsWith(fmt::format("SMS 2FA request failed with http status {}: {}", c.status,
                                                    c.body.substr(0, 500))));
    }
  }
  // A service error is returned for the caller to handle, while a body without one throws.
  EXPECT_EQ(account::sms_code_submission_error(errors, 400), (ServiceError{"-22979", "T", "M"}));
  EXPECT_EQ(failure_of([&] { account::sms_code_submission_error("<html/>", 503); }),
            "SMS 2FA code submission failed with http status 503: <html/>");
}

// A reply quoted into a failure text is cut to its start, never a whole page.
TEST(SmsFailures, QuoteOnlyTheStartOfALongReply) {
  // A little over a mebibyte, so a failure text that quoted the reply whole would be plain to see.
  const std::string page = "<html>" + std::string(1 << 20, 'x') + "</html>";
  // The kept part is 512 bytes, the 6 of "<html>" plus 506 of filler, and the ellipsis marks the
  // cut.
  const std::string start = "<html>" + std::string(506, 'x') + "\u2026";
  EXPECT_EQ(failure_of([&] { account::sms_request_error(500, page, 7); }),
            "SMS 2FA request failed with http status 500: " + start);
  EXPECT_EQ(failure_of([&] { account::sms_code_submission_error(page, 503); }),
            "SMS 2FA code submission failed with http status 503: " + start);
}

// Whole strings are compared, so a stray space or another member order fails the test.
TEST(SmsBodies, CompactWithMembersSorted) {
  EXPECT_EQ(account::sms_request_body(7), R"({"mode":"sms","phoneNumber":{"id":7}})");
  // The code is sent as typed: the inner space stays, and the quote is escaped so that it cannot
  // end the JSON string early.
  EXPECT_EQ(account::sms_submission_body(7, "12 34\""), R"({"mode":"sms","phoneNumber":{"id":7},"securityCode":{"code":"12 34\""}})");
  // The largest id must come out as a positive number, which a signed 32-bit conversion would turn
  // into -1.
  EXPECT_EQ(account::sms_request_body(4294967295u), R"({"mode":"sms","phoneNumber":{"id":4294967295}})");
}

TEST(LoginStateDebug, NamesWithTheirPayloads) {
  EXPECT_EQ(account::debug_string(account::LoggedIn{}), "LoggedIn");
  EXPECT_EQ(account::debug_string(account::NeedsSMS2FA{1}), "NeedsSMS2FA(1)");
  EXPECT_EQ(account::debug_string(account::NeedsSMS2FAVerification{7}), "NeedsSMS2FAVerification(7)");
  // The quote and the newline come out escaped, so a step name supplied by the service stays on
  // one log line.
  EXPECT_EQ(account::debug_string(account::NeedsExtraStep{"fed\"er\nated"}), R"(NeedsExtraStep("fed\"er\nated"))");
  EXPECT_EQ(account::debug_string(account::NeedsDevice2FAVerification{}), "NeedsDevice2FAVerification");
}
