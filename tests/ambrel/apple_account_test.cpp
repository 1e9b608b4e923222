// The SRP login and the app token against the simulated sign-in service: both
// password-hashing protocols, the wire bodies, the 434 resynchronisation, every failure
// of the replies, the next state, and the token with each of its decryption failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ambrel/auth/apple_account.hpp"
#include "ambrel/error.hpp"
#include "platform/crypto/cipher.hpp"
#include "platform/crypto/kdf.hpp"
#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_apple_services.hpp"
#include "tests/fakes/fake_gs_service.hpp"
#include "tests/fakes/fixed_anisette_provider.hpp"
#include "tests/fakes/short_limits.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/plist_keys.hpp"

namespace account = ambrel::auth::apple_account;
namespace gs = ambrel::auth::grandslam;
namespace plist = platform::plist;
using fakes::FakeAppleServices;
using platform::Bytes;
using plist::Dictionary;
using corvane::testing::keys_of;
using ::testing::HasSubstr;

namespace {

constexpr const char* kUser = "halvex.tester@example.com";
// The letters outside ASCII are deliberate test material: the password must reach the hash
// unchanged for the proofs to agree, and the wrong-password test differs from it only in writing
// "ss" for "ß".
constexpr const char* kPassword = "Grüße, Halvex!";

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }


// Holds one simulated service and at most one client account for each test. The usual order is
// signed_up, then scripted edits on gs_, then login or failure_of, then a look at gs_requests and
// account_. Login results come from the client, while session_ has the values the service chose,
// so the two sides can be compared.
class AppleAccountTest : public ::testing::Test {
 protected:
  // Lets the tests stay synchronous: the task is driven on rt_ and its result handed back as a
  // plain value.
  template <class T>
  T run(platform::async::Task<T> task) {
    return fakes::run_with_deadline(rt_, std::move(task));
  }
  // Gives the failure as one line in which each outer message is followed by its cause after a
  // colon. The task is already made when this is entered, so only what is thrown while it runs is
  // turned into text.
  template <class T>
  std::string failure_of(platform::async::Task<T> task) {
    return corvane::testing::chain_of_failure([&] { run(std::move(task)); });
  }

  // Registers the account with the service and builds a new client for it, without logging in.
  // Missing user and password are filled in first, so both sides agree on them. Calling it again
  // replaces session_ and account_, and with them the earlier spd and trusted numbers; the
  // requests already recorded stay.
  account::AppleAccount& signed_up(fakes::GsAccountOptions options = {}) {
    if (options.user.empty()) options.user = kUser;
    if (options.password.empty()) options.password = kPassword;
    session_ = gs_.add_account(options);
    // The provider is handed over here, so a test that wants another one must assign provider_
    // before calling signed_up.
    account_.emplace(options.user, run(gs::GrandSlamClient::create({"<client info>", "akd/1.0"}, false, apple_.url_prefix())),
                     anisette(), 10, false);
    return *account_;
  }

  // The generator is built from the shared provider_, so what the client asks of it can be read
  // back through that member.
  ambrel::anisette::AnisetteDataGenerator anisette() { return fakes::fixed_anisette_holder(provider_); }

  account::LoginState login(const char* password = kPassword) { return run(account_->login_email_pass(password)); }
  // Returns everything recorded for the sign-in path since the fixture was made, not just the
  // latest login. Tests that log in repeatedly note the count beforehand and skip that many.
  std::vector<fakes::AppleRequest> gs_requests() const {
    return apple_.requests_to(FakeAppleServices::kSignInHost, fakes::kGsServicePath);
  }
  // The result refers into r, so r has to outlive it, and r must have a property list body with a
  // "Request" dictionary, since neither is checked.
  const Dictionary& request_of(const fakes::AppleRequest& r) const { return *r.plist->get_dict("Request"); }

  // Members are built in this order and destroyed in reverse: gs_ needs apple_ to exist already,
  // and account_ is gone before the service and the runtime it worked with.
  platform::async::Runtime rt_{2};
  FakeAppleServices apple_;
  fakes::FakeGsService gs_{apple_};
  fakes::GsSession session_;
  // Empty until signed_up has run; the helpers and tests dereference it without checking.
  std::optional<account::AppleAccount> account_;
  std::shared_ptr<fakes::FixedAnisetteProvider> provider_ = std::make_shared<fakes::FixedAnisetteProvider>();
};

TEST_F(AppleAccountTest, SignsInWithEitherProtocolAndSendsTheBodiesInOrder) {
  for (const char* protocol : {"s2k", "s2k_fo"}) {
    SCOPED_TRACE(protocol);
    // Both rounds share one service, so the second starts with the two requests of the first
    // already recorded: earlier is then 2 and the slice below covers entries 2 and 3.
    const std::size_t earlier = gs_requests().size();
    signed_up({.protocol = protocol});
    EXPECT_EQ(login(), account::LoginState(account::LoggedIn{}));
    // Stops the test here if there is no spd, because the next lines dereference it.
    ASSERT_TRUE(account_->spd);
    EXPECT_EQ(*account_->spd->get().get_string("adsid"), session_.adsid);
    EXPECT_EQ(*account_->spd->get().get_data("sk"), session_.sk);

    const auto all = gs_requests();
    const std::vector<fakes::AppleRequest> requests(all.begin() + earlier, all.end());
    ASSERT_EQ(requests.size(), 2u);
    const Dictionary& init = request_of(requests[0]);
    const Dictionary& complete = request_of(requests[1]);
    // The comparison depends on order, so it also fixes the sequence in which the keys are sent.
    EXPECT_EQ(keys_of(*requests[0].plist), (std::vector<std::string>{"Header", "Request"}));
    EXPECT_EQ(*requests[0].plist->get_dict("Header"), (Dictionary{{"Version", "1.0.1"}}));
    EXPECT_EQ(keys_of(init), (std::vector<std::string>{"A2k", "cpd", "o", "ps", "u"}));
    EXPECT_EQ(*init.get_string("o"), "init");
    // Both protocols are offered in each round; the service makes the choice.
    EXPECT_EQ(*init.get_array("ps"), (plist::Array{"s2k", "s2k_fo"}));
    EXPECT_EQ(*init.get_string("u"), kUser);
    // The public value is sent without leading zero bytes. Now and then it is therefore shorter
    // than 256 bytes, and demanding exactly 256 would make the test fail at random.
    EXPECT_LE(init.get_data("A2k")->size(), 256u);
    EXPECT_NE(init.get_data("A2k")->front(), 0);
    EXPECT_EQ(keys_of(complete), (std::vector<std::string>{"M1", "c", "cpd", "o", "u"}));
    EXPECT_EQ(complete.get_data("M1")->size(), 32u);
    EXPECT_EQ(*complete.get_string("o"), "complete");
    // The proof step must repeat the client data of the first step, not a freshly generated set.
    EXPECT_EQ(*complete.get_dict("cpd"), *init.get_dict("cpd"));
    EXPECT_EQ(*requests[1].http.header("Connection"), "close");
  }
}

TEST_F(AppleAccountTest, WrongPasswordIsTheServiceError) {
  signed_up();
  // The first step does not depend on the password being right, so the mistake shows only in the
  // reply to the proof, and spd is never set.
  EXPECT_EQ(failure_of(account_->login_email_pass("Grüsse, Halvex!")),
            "GrandSlam error during proof login request: Auth error -20101: Your Apple ID or password was entered "
            "incorrectly.");
  EXPECT_FALSE(account_->spd);
}

// A sign-in service that takes a login step and never answers ends that step with its
// error (the limits shortened for the test), and the next login goes through.
TEST_F(AppleAccountTest, ALoginStepThatIsNeverAnsweredTimesOut) {
  corvane::testing::use_program_error_hooks();
  // Must be created before the client and stay alive for the whole test. Its first value is the
  // 300 ms quoted in the expected message.
  const fakes::ShortHttpLimits limits(std::chrono::milliseconds(300), std::chrono::milliseconds(600));
  signed_up();  // the client is built under the short limits
  // The second case hangs a later step, so its init request has to be answered normally before the
  // proof request is left waiting.
  const struct {
    const char* operation;
    std::string chain;
  } cases[] = {
      {"init", "Failed to send initial login request: Failed to send grandslam request: error sending request"},
      {"complete", "Failed to send proof login request: Failed to send grandslam request: error sending request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    gs_.hang_next(c.operation);
    const std::string chain = failure_of(account_->login_email_pass(kPassword));
    // Only the start is compared, because the text after it comes from the transport. The next
    // check separates a timeout from any other sending error.
    EXPECT_EQ(chain.rfind(c.chain, 0), 0u) << chain;
    EXPECT_THAT(chain, HasSubstr("timed out: no data for 300 ms"));  // the short limit fired
  }
  // Uses the same account and client as the two timed-out attempts, so nothing left over from them
  // may block a new login.
  EXPECT_EQ(login(), account::LoginState(account::LoggedIn{}));
}

TEST_F(AppleAccountTest, ResynchronisesAnisetteOnceAndKeepsTheFirstCpd) {
  for (auto form : {fakes::GsResync::Data, fakes::GsResync::String}) {
    SCOPED_TRACE(form == fakes::GsResync::Data ? "data" : "string");
    const std::size_t earlier = gs_requests().size();
    // A new provider for each round keeps its list of resyncs to one entry, and it has to be in
    // place before signed_up passes it on.
    provider_ = std::make_shared<fakes::FixedAnisetteProvider>();
    signed_up();
    // The service may send the resync value as data or as a string. Data is base64-encoded with
    // the standard alphabet: fb ff 73 splits into 62, 63, 61, 51, which gives "+/9z". A string is
    // passed on as it is, so "a+/=" must not be encoded a second time.
    gs_.script_init({.resync = form, .resync_data = form == fakes::GsResync::Data ? Bytes{0xfb, 0xff, 's'} : text_bytes("a+/=")});
    EXPECT_EQ(login(), account::LoginState(account::LoggedIn{}));
    EXPECT_EQ(provider_->resyncs(), std::vector<std::string>{form == fakes::GsResync::Data ? "+/9z" : "a+/="});
    const auto all = gs_requests();
    const std::vector<fakes::AppleRequest> requests(all.begin() + earlier, all.end());
    // The three requests are the first init, the init sent again after the resync, and the proof.
    ASSERT_EQ(requests.size(), 3u);
    const Dictionary& first = *request_of(requests[0]).get_dict("cpd");
    const Dictionary& resent = *request_of(requests[1]).get_dict("cpd");
    // The resent init has new client data but the same A2k, so the key exchange is not restarted.
    // The proof then goes back to the client data of the first init, not that of the resent one.
    EXPECT_NE(first, resent);
    EXPECT_EQ(*request_of(requests[1]).get_data("A2k"), *request_of(requests[0]).get_data("A2k"));
    EXPECT_EQ(*request_of(requests[2]).get_dict("cpd"), first);
  }
}

TEST_F(AppleAccountTest, ASecondResyncDemandGoesToTheStatusCheck) {
  signed_up();
  // Each scripted reply serves one init request, so two are queued: one for the first init and one
  // for its repeat.
  gs_.script_init({.resync = fakes::GsResync::Data});
  gs_.script_init({.resync = fakes::GsResync::Data});
  EXPECT_EQ(failure_of(account_->login_email_pass(kPassword)),
            "Failed to parse initial login response: Plist missing data for key 's'");
  // One login resynchronises at most once. The second demand is treated as an ordinary reply and
  // fails for want of a salt, after two init requests and no proof.
  EXPECT_EQ(provider_->resyncs().size(), 1u);
  EXPECT_EQ(gs_requests().size(), 2u);

  // This login is a new one, so it may try a resync again; the provider now refuses, and that
  // refusal becomes the error.
  provider_->refuse_resync = true;
  gs_.script_init({.resync = fakes::GsResync::Data});
  EXPECT_EQ(failure_of(account_->login_email_pass(kPassword)),
            "Anisette resync failed: Anisette provider failed to provide data for resync, needs provisioning");
}

TEST_F(AppleAccountTest, RefusesBadChallenges) {
  // The group modulus as 256 bytes, needed to offer the service value B equal to N.
  const Bytes n = [] {
    Bytes b(256);
    const char* hex =
        "ac6bdb41324a9a9bf166de5e1389582faf72b6651987ee07fc3192943db56050a37329cbb4a099ed8193e0757767a13dd52312ab4b0331"
        "0dcd7f48a9da04fd50e8083969edb767b0cf6095179a163ab3661a05fbd5faaae82918a9962f0b93b855f97993ec975eeaa80d740adbf4"
        "ff747359d041d5c33ea71d281e446b14773bca97b43a23fb801676bd207a436c6481f1d2b9078717461a5b9d32e688f87748544523b524"
        "b0d57d5ea77a2775d2ecfa032cfbdbf52fb3786160279004e57ae6af874e7303ce53299ccc041c7bc308d82a5698f3a8d0c38271ae35f8"
        "e9dbfbb694b5c803d89f7ae435de236d525f54759b65e372fcd68ef20fa7111f9e4aff73";
    // Two hex digits make one byte: i = 0 reads "ac", which is 172, and i = 1 reads "6b", which is
    // 107. The text must supply 512 digits.
    for (std::size_t i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return b;
  }();
  // Zero and N share this error because both are 0 modulo N, which SRP forbids for the value of
  // the server. A value of 257 bytes is refused the same way.
  const std::string bad_b = "Failed to compute SRP proof: illegal_parameter: bad 'b_pub' value";
  // Each edit spoils one field of an otherwise good challenge. Protocol names must match exactly,
  // with no folding of case or trimming. The iteration count is read as unsigned 32 bits before
  // its range is checked, so -1 is reported as 4294967295; 0 and 10000001 lie just outside the two
  // bounds.
  const struct {
    const char* name;
    std::function<void(Dictionary&)> edit;
    std::string error;
  } cases[] = {
      {"B zero", [](Dictionary& r) { r.set("B", Bytes(256, 0)); }, bad_b},
      {"B equal to N", [&](Dictionary& r) { r.set("B", n); }, bad_b},
      {"B wider than N", [](Dictionary& r) { r.set("B", Bytes(257, 1)); }, bad_b},
      {"protocol in capitals", [](Dictionary& r) { r.set("sp", "S2K"); }, "Unsupported SRP protocol selected: S2K"},
      {"protocol with a blank", [](Dictionary& r) { r.set("sp", "s2k_fo "); },
       "Unsupported SRP protocol selected: s2k_fo "},
      {"no iterations", [](Dictionary& r) { r.set("i", 0); },
       "Failed to compute SRP proof: Iteration count 0 is outside 1 to 10000000"},
      {"too many iterations", [](Dictionary& r) { r.set("i", 10'000'001); },
       "Failed to compute SRP proof: Iteration count 10000001 is outside 1 to 10000000"},
      {"negative iterations read as 32 bits", [](Dictionary& r) { r.set("i", -1); },
       "Failed to compute SRP proof: Iteration count 4294967295 is outside 1 to 10000000"},
      {"salt missing", [](Dictionary& r) { r.erase("s"); },
       "Failed to parse initial login response: Plist missing data for key 's'"},
      {"B as text", [](Dictionary& r) { r.set("B", "AAAA"); },
       "Failed to parse initial login response: Plist missing data for key 'B'"},
      {"iterations as text", [](Dictionary& r) { r.set("i", "1000"); },
       "Failed to parse initial login response: Plist missing signed integer for key 'i'"},
      {"c as data", [](Dictionary& r) { r.set("c", Bytes{1}); },
       "Failed to parse initial login response: Plist missing string for key 'c'"},
      {"protocol missing", [](Dictionary& r) { r.erase("sp"); },
       "Failed to parse initial login response: Plist missing string for key 'sp'"},
      {"service error", [](Dictionary& r) { r.set("Status", FakeAppleServices::status(-5)); },
       "GrandSlam error during initial login request: Auth error -5: Unknown error"},
  };
  signed_up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An edit applies to a single init reply, so cases do not affect one another and one account
    // serves them all.
    gs_.script_init({.edit = c.edit});
    EXPECT_EQ(failure_of(account_->login_email_pass(kPassword)), c.error);
  }
  EXPECT_FALSE(account_->spd);
  // Only the low 32 bits of the count are used.
  gs_.script_init({.edit = [](Dictionary& r) { r.set("i", (std::int64_t{1} << 32) + 1000); }});
  // 2^32 + 1000 leaves 1000 once cut to 32 bits, which is within range. Checked at full width, the
  // count would have been refused.
  EXPECT_EQ(login(), account::LoginState(account::LoggedIn{}));
}

TEST_F(AppleAccountTest, RefusesBadProofReplies) {
  // A one-block "spd" that decrypts to `block` under the session key.
  auto spd_decrypting_to = [](Bytes block) {
    // The block is copied into the edit because the edit runs later, inside the service, when the
    // argument is gone.
    return [block](Dictionary& r, const Bytes& k) {
      // Key and IV are both HMAC-SHA256 values under the session key, told apart by their labels.
      // The digest has 32 bytes, so only the first 16 are used as the IV.
      const auto key = platform::crypto::hmac_sha256(k, text_bytes("jjgke qseb yth:"));
      const auto iv = platform::crypto::hmac_sha256(k, text_bytes("extra data iv:"));
      // Only the first ciphertext block is kept, which drops the padding that encryption adds. The
      // client therefore takes the last bytes of block itself as padding, and so block must be
      // exactly 16 bytes long.
      auto c = platform::crypto::aes_cbc_encrypt(key, std::span(iv).first(16), block);
      r.set("spd", Bytes(c.begin(), c.begin() + 16));
    };
  };
  // Starts from the right proof: 31 loses its last byte, while 33 keeps all the right bytes and
  // adds a zero. A comparison over the shorter length would accept both, so the size has to count
  // too.
  auto resize_m2 = [](std::size_t size) {
    return [size](Dictionary& r, const Bytes&) {
      Bytes m2 = *r.get_data("M2");
      m2.resize(size);
      r.set("M2", m2);
    };
  };
  const std::string mismatch = "Negotiation failed, server proof mismatch: bad_record_mac: incorrect 'server' proof";
  // The final byte claims two bytes of padding, but the one before it is 3 instead of 2. Looking
  // at the last byte alone would let this through.
  Bytes last_byte_2_after_3(16, 'p');
  last_byte_2_after_3[14] = 3, last_byte_2_after_3[15] = 2;
  // The column spd_replaced tells whether the failed login has already overwritten the stored
  // data. That happens only when "Status" is missing, which is noticed after the new spd has been
  // decrypted and stored. A padding byte of 0 is outside the valid 1 to 16, whereas sixteen bytes
  // of 16 are valid padding around no content, so that case gets as far as the parser.
  const struct {
    const char* name;
    fakes::GsEdit edit;
    std::string error;
    bool spd_replaced;
  } cases[] = {
      {"M2 of 31 bytes", resize_m2(31), mismatch, false},
      {"M2 of 33 bytes", resize_m2(33), mismatch, false},
      {"M2 wrong",
       [](Dictionary& r, const Bytes&) {
         Bytes m2 = *r.get_data("M2");
         m2[0] ^= 1;
         r.set("M2", m2);
       },
       mismatch, false},
      {"M2 missing", [](Dictionary& r, const Bytes&) { r.erase("M2"); },
       "Failed to parse proof login response: Plist missing data for key 'M2'", false},
      {"spd missing", [](Dictionary& r, const Bytes&) { r.erase("spd"); },
       "Failed to get SPD from login response: Plist missing data for key 'spd'", false},
      {"spd not whole blocks", [](Dictionary& r, const Bytes&) { r.set("spd", Bytes(15, 1)); },
       "Failed to decrypt SPD from login response: ciphertext is not a whole number of blocks", false},
      {"spd padding byte 0", spd_decrypting_to(Bytes(16, 0)), "Failed to decrypt SPD from login response: bad padding",
       false},
      {"spd padding bytes unequal", spd_decrypting_to(last_byte_2_after_3),
       "Failed to decrypt SPD from login response: bad padding", false},
      {"spd all padding", spd_decrypting_to(Bytes(16, 16)),
       "Failed to parse decrypted SPD plist: ", false},
      {"Status missing", [](Dictionary& r, const Bytes&) { r.erase("Status"); },
       "Failed to parse proof login response: Plist missing dictionary for key 'Status'", true},
      {"service error",
       [](Dictionary& r, const Bytes&) { r.set("Status", FakeAppleServices::status(-22406, "nope")); },
       "GrandSlam error during proof login request: Auth error -22406: nope", false},
  };
  signed_up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker put in before each login shows afterwards whether spd is still the old one.
    account_->spd = platform::crypto::Secret<Dictionary>(Dictionary{{"earlier", true}});
    gs_.edit_complete(c.edit);
    const std::string error = failure_of(account_->login_email_pass(kPassword));
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    // An expected text ending in a blank is only a prefix, because the parser's own message
    // follows it. Others must match in full.
    if (c.error.back() != ' ') {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(account_->spd->get().contains("earlier"), !c.spd_replaced);
  }
}

TEST_F(AppleAccountTest, NextStateFromTheProofReply) {
  // With "secondaryAuth" the login itself succeeds but asks for a code by SMS, and the trusted
  // numbers are not fetched.
  signed_up({.complete_status = {{"au", "secondaryAuth"}}});
  EXPECT_EQ(login(), account::LoginState(account::NeedsSMS2FA{1}));
  EXPECT_FALSE(account_->trusted_phone_numbers);

  // 409: a code is already out; the trusted numbers are fetched for the question.
  std::string identity;
  // The handler stores the identity header for the check at the end. The id in its reply,
  // 4294967295, is the largest that fits 32 bits and must come through unchanged.
  apple_.route(FakeAppleServices::kSignInHost, "/auth", [&](const fakes::AppleRequest& r) {
    identity = r.http.header("X-Apple-Identity-Token") ? *r.http.header("X-Apple-Identity-Token") : "";
    return fakes::FakeHttpResponse::text(
        200, R"({"trustedPhoneNumbers":[{"numberWithDialCode":"+49 •••• ••••12","lastTwoDigits":"12",)"
             R"("pushMode":"sms","id":4294967295}]})",
        "application/json");
  });
  // Changes the reply for the existing account, so the second login runs on the same client
  // without another signed_up.
  gs_.set_complete_status(kUser, {{"hsc", 409}});
  // Has to exist before the login whose message it is to catch.
  platform::log::CaptureSink sink;
  EXPECT_EQ(login(), account::LoginState(account::NeedsDevice2FAVerification{}));
  EXPECT_TRUE(sink.contains(account::kAppleAccountLogTarget, platform::log::Level::Info, "2FA code already sent"));
  ASSERT_TRUE(account_->trusted_phone_numbers);
  EXPECT_EQ(*account_->trusted_phone_numbers,
            (std::vector<account::TrustedNumber>{{"+49 •••• ••••12", "12", "sms", 4294967295u}}));
  // The identity token is the account id and the session token joined by a colon, then
  // base64-encoded.
  const std::string joined = session_.adsid + ":" + session_.idms_token;
  EXPECT_EQ(identity, platform::text::base64_encode(text_bytes(joined)));
}

TEST_F(AppleAccountTest, TrustedNumbersThatDoNotParseAreLoggedAndLeftAbsent) {
  signed_up({.complete_status = {{"hsc", 409}}});
  // The first id is 4294967296, one more than 32 bits can hold; the next are negative and text.
  // The last two bodies have no list of numbers and no JSON at all.
  const char* bodies[] = {
      R"({"trustedPhoneNumbers":[{"numberWithDialCode":"+1","lastTwoDigits":"01","pushMode":"sms","id":4294967296}]})",
      R"({"trustedPhoneNumbers":[{"numberWithDialCode":"+1","lastTwoDigits":"01","pushMode":"sms","id":-1}]})",
      R"({"trustedPhoneNumbers":[{"numberWithDialCode":"+1","lastTwoDigits":"01","pushMode":"sms","id":"1"}]})",
      R"({"other":1})",
      "not json",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    apple_.route(FakeAppleServices::kSignInHost, "/auth",
                 [body](const fakes::AppleRequest&) { return fakes::FakeHttpResponse::text(500, body); });
    // A fresh sink for each body, so an error logged for an earlier one cannot satisfy the check.
    platform::log::CaptureSink sink;
    // Failing to fetch the numbers does not fail the login: the state is still returned, and the
    // reason goes to the log alone.
    EXPECT_EQ(login(), account::LoginState(account::NeedsDevice2FAVerification{}));
    EXPECT_FALSE(account_->trusted_phone_numbers);
    EXPECT_TRUE(sink.contains(account::kAppleAccountLogTarget, platform::log::Level::Error, "Failed to retrieve trusted phone numbers:"));
  }

  // A page-sized reply is quoted by its start only.
  const std::string page = std::string(1 << 20, 'x');
  apple_.route(FakeAppleServices::kSignInHost, "/auth",
               [page](const fakes::AppleRequest&) { return fakes::FakeHttpResponse::text(500, page); });
  platform::log::CaptureSink sink;
  EXPECT_EQ(login(), account::LoginState(account::NeedsDevice2FAVerification{}));
  // Of the 1048576 characters in the reply, 512 are quoted, followed by an ellipsis.
  EXPECT_TRUE(sink.contains(account::kAppleAccountLogTarget, platform::log::Level::Error,
                            "Failed to retrieve trusted phone numbers (status 500): " + std::string(512, 'x') + "\u2026"));
  // Looks at each captured record, so the page may not slip into some other message in full
  // either.
  for (const auto& record : sink.records()) EXPECT_LT(record.text.size(), 2000u);
}

TEST_F(AppleAccountTest, AppTokenForXcode) {
  signed_up();
  ASSERT_EQ(login(), account::LoginState(account::LoggedIn{}));
  // The short name is completed with "com.apple.gs.", so both spellings must ask for the same
  // application and yield the same token.
  for (const char* app : {"xcode.auth", "com.apple.gs.xcode.auth"}) {
    SCOPED_TRACE(app);
    const account::AppToken token = run(account_->get_app_token(app));
    EXPECT_EQ(token.token, fakes::FakeGsService::token_for("com.apple.gs.xcode.auth"));
    EXPECT_EQ(token.duration, fakes::FakeGsService::kTokenDuration);
    EXPECT_EQ(token.expiry, fakes::FakeGsService::kTokenExpiry);
  }
  // Kept in a local variable because request refers into its last element, the request made with
  // the full name.
  const auto requests = gs_requests();
  const Dictionary& request = request_of(requests.back());
  // Here "u" comes before "t", so the list follows the order of sending and is not alphabetical.
  EXPECT_EQ(keys_of(request), (std::vector<std::string>{"app", "c", "checksum", "cpd", "o", "u", "t"}));
  EXPECT_EQ(*request.get_array("app"), plist::Array{"com.apple.gs.xcode.auth"});
  EXPECT_EQ(*request.get_data("c"), session_.c);
  EXPECT_EQ(*request.get_string("u"), session_.adsid);
  EXPECT_EQ(*request.get_string("t"), session_.idms_token);
  // The checksum by its definition, computed here from the session values.
  const auto checksum =
      platform::crypto::hmac_sha256(session_.sk, text_bytes("apptokens" + session_.adsid + "com.apple.gs.xcode.auth"));
  EXPECT_EQ(*request.get_data("checksum"), Bytes(checksum.begin(), checksum.end()));
}

TEST_F(AppleAccountTest, AppTokenFailures) {
  signed_up();
  // Without a login there is no session data, and the call must say so before anything else.
  EXPECT_EQ(failure_of(account_->get_app_token("xcode.auth")), "SPD data not available, cannot get app token");
  ASSERT_EQ(login(), account::LoginState(account::LoggedIn{}));

  // Encrypts the given text properly under the session key, so decryption succeeds and the error
  // can only come from reading the content.
  auto sealed = [](Bytes plain) {
    return [plain](Dictionary& r, const Bytes& key) {
      r.set("et", fakes::seal_app_token(key, Bytes(16, 7), plain));
    };
  };
  // Returns its argument unchanged; passing through it turns a lambda into the std::function that
  // the table field holds.
  auto token_edit = [](std::function<void(Dictionary&)> edit) { return edit; };
  // There are two places to interfere: reply_edit changes the outer reply, including the encrypted
  // "et", while token_edit changes the property list inside it. The cases follow the client's own
  // path from the outer reply through decryption to the single token fields, so each error names
  // the step that stopped. In the damaged case one flipped bit is enough, since GCM authenticates
  // the whole ciphertext.
  const struct {
    const char* name;
    fakes::GsEdit reply_edit;
    std::function<void(Dictionary&)> token_edit;
    std::string error;
  } cases[] = {
      {"et missing", [](Dictionary& r, const Bytes&) { r.erase("et"); }, {},
       "Failed to get encrypted token: Plist missing data for key 'et'"},
      {"et of 34 bytes",
       [](Dictionary& r, const Bytes&) {
         Bytes et = *r.get_data("et");
         et.resize(34);
         r.set("et", et);
       },
       {}, "Failed to decrypt app token: Encrypted token is too short to be valid (only 34 bytes)"},
      {"another format",
       [](Dictionary& r, const Bytes&) {
         Bytes et = *r.get_data("et");
         et[0] = 'A', et[1] = 'B', et[2] = 'C';
         r.set("et", et);
       },
       {}, "Failed to decrypt app token: Encrypted token is in an unknown format: ABC"},
      {"ciphertext damaged",
       [](Dictionary& r, const Bytes&) {
         Bytes et = *r.get_data("et");
         et[20] ^= 1;
         r.set("et", et);
       },
       {}, "Failed to decrypt app token: Failed to decrypt gcm: authentication failed"},
      {"empty plaintext", sealed({}), {}, "Failed to parse decrypted app token plist: "},
      {"service error",
       [](Dictionary& r, const Bytes&) { r.set("Status", FakeAppleServices::status(-22406, "no")); }, {},
       "GrandSlam error during app token request: Auth error -22406: no"},
      {"status 401", {}, token_edit([](Dictionary& t) { t.set("status-code", 401); }),
       "App token request failed with status code 401"},
      {"status missing", {}, token_edit([](Dictionary& t) { t.erase("status-code"); }),
       "Failed to get status code from app token: Plist missing signed integer for key 'status-code'"},
      {"t missing", {}, token_edit([](Dictionary& t) { t.erase("t"); }),
       "Failed to get token dictionary from app token: Plist missing dictionary for key 't'"},
      {"other applications only", {},
       token_edit([](Dictionary& t) { t.set("t", Dictionary{{"com.apple.gs.other", Dictionary{{"token", "x"}}}}); }),
       "Failed to get app token string: Plist missing dictionary for key 'com.apple.gs.xcode.auth'"},
      {"token missing", {},
       token_edit([](Dictionary& t) { t.find("t")->as_dict()->find("com.apple.gs.xcode.auth")->as_dict()->erase("token"); }),
       "Failed to get app token string: Plist missing string for key 'token'"},
      {"duration missing", {},
       token_edit(
           [](Dictionary& t) { t.find("t")->as_dict()->find("com.apple.gs.xcode.auth")->as_dict()->erase("duration"); }),
       "Failed to get app token duration: Plist missing signed integer for key 'duration'"},
      {"expiry as text", {},
       token_edit([](Dictionary& t) {
         t.find("t")->as_dict()->find("com.apple.gs.xcode.auth")->as_dict()->set("expiry", "1");
       }),
       "Failed to get app token expiry: Plist missing signed integer for key 'expiry'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unused column holds an empty function, which must not be installed. The login made above
    // serves all cases, as a failed token request leaves the session data in place.
    if (c.reply_edit) gs_.edit_apptokens(c.reply_edit);
    if (c.token_edit) gs_.edit_token_plist(c.token_edit);
    const std::string error = failure_of(account_->get_app_token("xcode.auth"));
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    if (c.error.back() != ' ') {
      EXPECT_EQ(error, c.error);
    }
  }

  // A session value missing from the server-provided data.
  account_->spd->get().erase("sk");
  // "sk" is the key of the request checksum, so no valid token request can be built without it.
  EXPECT_EQ(failure_of(account_->get_app_token("xcode.auth")), "Failed to get app token: Plist missing data for key 'sk'");
}

}  // namespace
