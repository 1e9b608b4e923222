// The certificate identity against the simulated developer services: the stored key, the
// search for a matching certificate, the certificate signing request and Apple's limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/error.hpp"
#include "ambrel/sideload/cert_identity.hpp"
#include "ambrel/util/fs_storage.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/support/developer_fixture.hpp"

namespace dev = ambrel::dev;
namespace sl = ambrel::sideload;
namespace crypto = platform::crypto;
using ambrel::Report;
using fakes::CertificatePreset;
using fakes::DevFault;
using fakes::FakeCertificate;
using platform::log::Level;
using sl::CertificateIdentity;
using sl::CertificateRevocation;
using ::testing::HasSubstr;

namespace {

// With a wrong target the checks that a message is absent would pass for nothing; the checks for
// present messages under the same target guard against that.
constexpr std::string_view kCertIdentityLogTarget = "ambrel::sideload::cert_identity";
constexpr const char* kAppleId = "tester@example.com";
// SHA-256 of "tester@example.com" and of "Tester@Example.com" (sha256sum).
constexpr const char* kKeyName = "b45081123b1bb04cb138118bd82f505db32d48930b88d2a6c7ddf786e39b8fa6/key";
// Differs from the name above because the Apple ID is hashed as typed, with no folding of letter
// case.
constexpr const char* kUpperKeyName = "aabc741253934856b668f7addf3523ad82e86988496373d1e7c4fb30be738988/key";
constexpr const char* kMachine = "Corvane";
// Arrives without an outer message, unlike other developer errors, which are wrapped in "Failed to
// submit development CSR: ".
constexpr const char* kLimitError = "Developer error 7460: Maximum number of certificates reached";

// What an Ask callback answers, one entry per call, and what it was shown.
struct AskScript {
  // The two kinds of nothing differ: an empty list is an answer that names no certificate, while
  // no value means that the question was not answered.
  std::deque<std::optional<std::vector<std::string>>> answers;
  std::vector<std::vector<std::string>> shown;  // serial numbers of each call's list
};

// Both parameters are taken by value so that the coroutine holds its own copies; references could
// dangle if it ran on after the callback had returned.
platform::async::Task<std::optional<std::vector<std::string>>> answer(std::shared_ptr<AskScript> script,
                                                                      std::vector<dev::DevelopmentCertificate> list) {
  std::vector<std::string> serials;
  for (const auto& c : list) serials.push_back(c.serial_number.value_or("?"));
  // Recorded before the check below, so that a call beyond the script still leaves its list
  // behind.
  script->shown.push_back(serials);
  // Ends the retrieval with an error of its own; the last test uses an empty script to make the
  // callback fail on purpose.
  if (script->answers.empty()) throw std::runtime_error("asked more often than scripted");
  auto next = script->answers.front();
  script->answers.pop_front();
  co_return next;
}

// The script is shared between the callback and the test, which reads afterwards what was shown,
// even though the callback itself has been moved into the retrieval.
CertificateRevocation ask(const std::shared_ptr<AskScript>& script) {
  return CertificateRevocation::ask(
      [script](std::vector<dev::DevelopmentCertificate> list) { return answer(script, std::move(list)); });
}

// Compared with 1 explicitly because EVP_PKEY_eq also returns negative values, for keys of
// different types for example, and those would count as true.
bool same_key(const crypto::PrivateKey& a, const crypto::PrivateKey& b) {
  return EVP_PKEY_eq(a.native(), b.native()) == 1;
}

// Tells whether the certificate was issued for this key by comparing public parts. The pointer
// from X509_get0_pubkey is borrowed from the certificate and must not be freed.
bool certifies(const crypto::Certificate& certificate, const crypto::PrivateKey& key) {
  return EVP_PKEY_eq(X509_get0_pubkey(certificate.native()), key.native()) == 1;
}

// Gives each test an empty key storage and a session with the simulated services. A test usually
// seeds the storage, prepares certificates, limits or faults in services_, runs retrieve, and then
// counts the calls the services received.
class CertIdentityTest : public corvane::testing::DeveloperServicesTest {
 protected:
  CertIdentityTest() : storage_(dir_.path() / "storage"), session_(session()) {}

  // By default nothing may be revoked. The Apple ID decides which stored key is used, and the team
  // decides which certificates are listed and where a new one is issued.
  platform::async::Task<CertificateIdentity> retrieve(CertificateRevocation revocation = CertificateRevocation::never(),
                                                      std::string apple_id = kAppleId,
                                                      dev::DeveloperTeam on = team()) {
    return CertificateIdentity::retrieve(kMachine, std::move(apple_id), storage_, session_, std::move(on),
                                         std::move(revocation));
  }
  // Stores the key that prepared certificates are issued for, under the name belonging to
  // kAppleId. Without it the retrieval would generate a key that none of them could match.
  void seed_shared_key() { storage_.store_data(kKeyName, fakes::shared_rsa_key().to_pkcs8_der()); }
  // Preset records of another machine, for the shared key.
  std::vector<FakeCertificate> preset(std::size_t n, const std::string& team_id = "TEAM000001") {
    // The key fits but the machine does not, so these certificates fill the team's quota without
    // ever being taken as a match.
    std::vector<FakeCertificate> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(services_.add_certificate(team_id, fakes::shared_rsa_key(), CertificatePreset{}));
    return out;
  }
  // Lists serial numbers in the order of the calls. Refused revocations are included, since it
  // reads the requests and not their outcome.
  std::vector<std::string> revoked() const {
    std::vector<std::string> out;
    for (const auto& call : services_.calls_of("revokeDevelopmentCert")) out.push_back(*call.fields.get_string("serialNumber"));
    return out;
  }
  // Both counters run from the beginning of the test and include calls that failed, so tests that
  // retrieve repeatedly compare with a count taken beforehand.
  std::size_t listings() const { return services_.call_count("listAllDevelopmentCerts"); }
  std::size_t submissions() const { return services_.call_count("submitDevelopmentCSR"); }

  platform::fs::TempDir dir_{"cert-identity"};
  ambrel::util::FsStorage storage_;
  dev::DeveloperSession session_;
};

}  // namespace

TEST_F(CertIdentityTest, NewAppleIdGetsAStoredKeyAndACertificateThenReusesBoth) {
  platform::log::CaptureSink log;
  const CertificateIdentity first = run(retrieve());
  ASSERT_EQ(submissions(), 1u);

  // The key is stored as PKCS#8 DER under the Apple ID's digest; it is 2048-bit RSA, e = 65537.
  const auto stored = storage_.retrieve_data(kKeyName);
  ASSERT_TRUE(stored);
  // d2i functions advance the pointer they are given, so they get a separate one and not the
  // vector's own.
  const unsigned char* cursor = stored->data();
  crypto::Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(stored->size())));
  ASSERT_TRUE(info);
  // EVP_PKCS82PKEY creates a new key, which the EvpPkeyPtr owns; info stays the owner of the
  // decoded structure.
  const crypto::PrivateKey stored_key{crypto::EvpPkeyPtr(EVP_PKCS82PKEY(info.get()))};
  EXPECT_TRUE(same_key(stored_key, first.private_key));
  EXPECT_EQ(EVP_PKEY_get_bits(stored_key.native()), 2048);
  // A null pointer asks OpenSSL to allocate the number, which then belongs to the test and has to
  // be released with BN_free.
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(stored_key.native(), "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  // The certificate is the fake's, for this key, with the request's machine fields.
  EXPECT_TRUE(certifies(first.certificate, first.private_key));
  const auto issued = services_.certificates("TEAM000001");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(first.certificate.der(), issued[0].der);
  // The identifier is compared with the one sent in the request, as the test cannot know it in
  // advance.
  EXPECT_EQ(first.machine_id, *services_.calls_of("submitDevelopmentCSR")[0].fields.get_string("machineId"));
  EXPECT_EQ(first.machine_name, kMachine);
  EXPECT_TRUE(log.contains(kCertIdentityLogTarget, Level::Info, "Requesting new certificate"));
  EXPECT_TRUE(log.contains(kCertIdentityLogTarget, Level::Info, "Successfully obtained certificate"));
  EXPECT_FALSE(log.contains(kCertIdentityLogTarget, Level::Info, "Using existing private key from storage"));

  // Emptied so that the checks below see only the second retrieval, above all the one that no new
  // certificate was requested.
  log.clear();
  const CertificateIdentity second = run(retrieve());
  EXPECT_EQ(submissions(), 1u);
  EXPECT_EQ(second.certificate, first.certificate);
  EXPECT_TRUE(same_key(second.private_key, first.private_key));
  EXPECT_EQ(second.machine_id, first.machine_id);
  EXPECT_EQ(second.machine_name, kMachine);
  EXPECT_TRUE(log.contains(kCertIdentityLogTarget, Level::Info, "Using existing private key from storage"));
  EXPECT_TRUE(log.contains(kCertIdentityLogTarget, Level::Info, "Found matching certificate"));
  EXPECT_FALSE(log.contains(kCertIdentityLogTarget, Level::Info, "Requesting new certificate"));

  // The same address in other letter case is another Apple ID, with a key of its own.
  services_.set_certificate_limit(3);
  // The fresh key matches no listed certificate, so a second request is sent. Nothing may be
  // revoked here, which is why the limit has to leave room beside the first certificate.
  const CertificateIdentity other = run(retrieve(CertificateRevocation::never(), "Tester@Example.com"));
  EXPECT_EQ(submissions(), 2u);
  const auto other_stored = storage_.retrieve_data(kUpperKeyName);
  ASSERT_TRUE(other_stored);
  EXPECT_NE(*other_stored, *stored);
  EXPECT_FALSE(same_key(other.private_key, first.private_key));
  EXPECT_EQ(services_.protocol_errors(), std::vector<std::string>{});
}

TEST_F(CertIdentityTest, UndecodableStoredKeyEndsBeforeAnythingIsAsked) {
  // Five bytes that do not form a PKCS#8 key; the size check at the end of the test relies on that
  // count.
  storage_.store_data(kKeyName, std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00});
  const Report failure = failure_of(retrieve());
  EXPECT_THAT(failure.chain(), HasSubstr("failed to decode RSA private key as PKCS#8"));
  // The key is decoded before the first call to the services, so an unreadable one costs neither a
  // listing nor a certificate.
  EXPECT_EQ(services_.calls().size(), 0u);
  // The stored value is left for the user to look at, not replaced by a new key.
  EXPECT_EQ(storage_.retrieve_data(kKeyName)->size(), 5u);
}

TEST_F(CertIdentityTest, OnlyACertificateOfThisMachineAndKeyMatches) {
  const crypto::PrivateKey other_key = crypto::PrivateKey::generate_rsa(2048);
  struct Case {
    const char* name;
    std::vector<CertificatePreset> records;  // for the shared key
    bool other_key_first;                    // a record of this machine for another key first
    // Counts within records only, so the extra certificate placed first by other_key_first does
    // not shift it.
    int match;                               // the record that matches, or -1: a new CSR
    // The search then ends with a logged error, yet the retrieval goes on and requests a new
    // certificate.
    bool check_fails;
  };
  using Content = FakeCertificate::Content;
  const CertificatePreset mine{"MACHINE-MINE", kMachine};
  // To match, a record needs this machine's name, a machine id, content, and the stored key; a
  // "mac" platform rules it out, an absent platform does not. In the first row the machine's other
  // certificate precedes the match, so only the key tells them apart. The machine name is checked
  // before the content is parsed, which is why an unparsable record of another machine does no
  // harm.
  const Case cases[] = {
      {"this machine", {mine}, true, 0, false},
      {"other machine name", {{"MACHINE-MINE", "Corvane2"}}, false, -1, false},
      {"machine name absent", {{"MACHINE-MINE", std::nullopt}}, false, -1, false},
      {"machine id absent", {{std::nullopt, kMachine}}, false, -1, false},
      {"content absent, then a match", {{"MACHINE-X", kMachine, Content::Absent}, mine}, false, 1, false},
      {"mac certificate", {{"MACHINE-MINE", kMachine, Content::Certificate, "mac", "MAC"}}, false, -1, false},
      {"platform absent", {{"MACHINE-MINE", kMachine, Content::Certificate, "", std::nullopt}}, false, 0, false},
      {"unparsable of another machine is skipped",
       {{"MACHINE-X", "other", Content::Unparsable}, mine}, false, 1, false},
      // A record that is considered but does not parse ends the search, matches after it
      // are not looked at.
      {"unparsable first", {{"MACHINE-X", kMachine, Content::Unparsable}, mine}, false, -1, true},
  };
  seed_shared_key();
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own team, because a certificate issued in an earlier row carries the same
    // key and machine name and would match here.
    const std::string team_id = "TEAMROW" + std::to_string(row++);
    services_.add_team(fakes::FakeTeam{team_id});
    if (c.other_key_first) {
      services_.add_certificate(team_id, other_key, CertificatePreset{"MACHINE-OTHER", kMachine});
    }
    std::vector<FakeCertificate> added;
    for (const auto& r : c.records) added.push_back(services_.add_certificate(team_id, fakes::shared_rsa_key(), r));
    // High enough that a row expecting a new request is never refused for the number of
    // certificates.
    services_.set_certificate_limit(100);
    platform::log::CaptureSink log;
    const std::size_t before = submissions();
    const CertificateIdentity id = run(retrieve(CertificateRevocation::never(), kAppleId, {std::nullopt, team_id, std::nullopt, std::nullopt}));
    EXPECT_TRUE(certifies(id.certificate, fakes::shared_rsa_key()));
    if (c.match >= 0) {
      EXPECT_EQ(submissions(), before);
      EXPECT_EQ(id.certificate.der(), added[c.match].der);
      EXPECT_EQ(id.machine_id, *added[c.match].machine_id);
    } else {
      EXPECT_EQ(submissions(), before + 1);
      // A newly issued certificate is appended, so the last one in the team's list is the one just
      // requested.
      EXPECT_EQ(id.certificate.der(), services_.certificates(team_id).back().der);
    }
    // Compares two booleans, so the error must be logged when the search breaks off and must be
    // absent in all other rows.
    EXPECT_EQ(log.contains(kCertIdentityLogTarget, Level::Error, "Failed to check for matching certificate: "), c.check_fails);
  }
}

TEST_F(CertIdentityTest, AFailedListingEndsInsteadOfSpendingACertificate) {
  seed_shared_key();
  // The fault hits the search for a match. Unlike a single record that does not parse, which leads
  // on to a new request, a failed listing leaves it unknown whether a match exists, so the error
  // goes to the caller.
  services_.script("listAllDevelopmentCerts", DevFault::http_error(503));
  const Report failure = failure_of(retrieve());
  EXPECT_EQ(std::string(failure.what()), "Failed to list development certificates");
  EXPECT_EQ(submissions(), 0u);
}

TEST_F(CertIdentityTest, TheRequestIsAVerifiedCsrWithTheFixedSubject) {
  seed_shared_key();
  run(retrieve());
  const auto csrs = services_.submitted_csrs();
  ASSERT_EQ(csrs.size(), 1u);
  // Searching backwards from position 0 can match only at the beginning, so this checks the
  // prefix; PEM text is expected, not DER.
  EXPECT_EQ(csrs[0].rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  const auto issued = crypto::Certificate::from_der(services_.certificates("TEAM000001")[0].der);
  // The services issue for the key in the request, so this shows that the request carried the
  // stored key's public part.
  EXPECT_TRUE(certifies(issued, fakes::shared_rsa_key()));

  // The checks above need no external program and have already run; only the inspection by openssl
  // is skipped.
  if (corvane::testing::run_command("command -v openssl") != 0) GTEST_SKIP() << "the openssl command is not installed";
  const auto path = dir_.path() / "request.pem";
  platform::fs::write_file_atomic(path, platform::as_bytes(csrs[0]));
  std::string out;
  ASSERT_EQ(corvane::testing::run_command("openssl req -verify -noout -subject -in '" + path.string() + "'", &out), 0)
      << out;
  // The subject is constant text and contains neither the Apple ID nor the machine name.
  EXPECT_THAT(out, HasSubstr("subject=C = US, ST = STATE, L = LOCAL, O = ORGNIZATION, CN = CN\n"));
  EXPECT_THAT(out, HasSubstr("verify OK"));
  ASSERT_EQ(corvane::testing::run_command("openssl req -noout -text -in '" + path.string() + "'", &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
}

TEST_F(CertIdentityTest, SubmissionFailuresAreRetriedOnlyWithoutADeveloperError) {
  struct Case {
    const char* name;
    std::vector<DevFault> faults;
    std::size_t submissions;
    const char* error;  // null: an identity
  };
  // HTTP errors and an unreadable reply are retried, up to four submissions in all: three faults
  // are followed by a fourth attempt that succeeds, while four faults use up the attempts. A
  // developer error ends after one. So do a new certificate that is not listed or has no content,
  // as submitting again could use up another.
  const Case cases[] = {
      {"three transient failures", {DevFault::http_error(500), DevFault::http_error(502), DevFault::raw(200, "junk")},
       4, nullptr},
      {"four transient failures",
       {DevFault::http_error(500), DevFault::http_error(500), DevFault::http_error(500), DevFault::http_error(500)}, 4,
       "Reached max attempts to request certificate"},
      {"another developer error", {DevFault::refuse(7, "The certificate signing request is not valid")}, 1,
       "Failed to submit development CSR: Developer error 7: The certificate signing request is not valid"},
      {"certificate not listed", {DevFault::issue_unlisted()}, 1, "Failed to find certificate after submitting CSR"},
      {"certificate without content", {DevFault::issue_without_content()}, 1, "Certificate content missing"},
  };
  seed_shared_key();
  services_.set_certificate_limit(100);
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A team of its own, where no certificate from an earlier row matches.
    const std::string team_id = "TEAMROW" + std::to_string(row++);
    services_.add_team(fakes::FakeTeam{team_id});
    const dev::DeveloperTeam on{std::nullopt, team_id, std::nullopt, std::nullopt};
    const std::size_t before = submissions();
    // Scripted faults are used one per call in this order; once they run out, the services answer
    // normally.
    for (const auto& f : c.faults) services_.script("submitDevelopmentCSR", f);
    if (c.error) {
      EXPECT_EQ(failure_of(retrieve(CertificateRevocation::never(), kAppleId, on)).chain(), c.error);
    } else {
      EXPECT_TRUE(certifies(run(retrieve(CertificateRevocation::never(), kAppleId, on)).certificate,
                            fakes::shared_rsa_key()));
    }
    // Only this row's submissions count, since the total keeps growing over the table.
    EXPECT_EQ(submissions() - before, c.submissions);
  }
  EXPECT_EQ(revoked(), std::vector<std::string>{});
}

TEST_F(CertIdentityTest, NeverStopsAtTheLimit) {
  seed_shared_key();
  services_.set_certificate_limit(1);
  preset(1);
  // The certificate present has the right key but another machine's name, so the search passes it
  // by, and the new request then meets a quota that is already full.
  EXPECT_EQ(failure_of(retrieve()).chain(), kLimitError);
  EXPECT_EQ(submissions(), 1u);
  EXPECT_EQ(listings(), 2u);  // the search's and the limit's
  EXPECT_EQ(revoked(), std::vector<std::string>{});
}

TEST_F(CertIdentityTest, AutomaticRevokesTheLastKnownCertificatePerRefusal) {
  seed_shared_key();
  services_.set_certificate_limit(1);
  // Six certificates against a limit of one: each refusal costs one, leaving 5, 4, 3 and 2, so all
  // four submissions are refused. The fourth revocation still takes place although no submission
  // follows it.
  const auto six = preset(6);
  platform::log::CaptureSink log;
  EXPECT_EQ(failure_of(retrieve(CertificateRevocation::automatic())).chain(),
            "Reached max attempts to request certificate");
  EXPECT_EQ(submissions(), 4u);
  // Taken from the end of the known list, the last entry first; six[0] and six[1] remain for the
  // next part.
  EXPECT_EQ(revoked(), (std::vector<std::string>{six[5].serial_number, six[4].serial_number, six[3].serial_number,
                                                 six[2].serial_number}));
  EXPECT_EQ(listings(), 2u);  // the known list is fetched once
  EXPECT_TRUE(log.contains(kCertIdentityLogTarget, Level::Info,
                           "Revoking certificate with name: Some(\"iOS Development: Corvane Tester\") "
                           "(Some(\"other machine\"))"));

  // Room after one revocation: the next submission gets the certificate.
  services_.set_certificate_limit(2);
  // Two certificates remain and the limit is two, so the first submission is refused. Revoking
  // six[1] leaves one, and the second submission fits.
  const std::size_t before = submissions();
  const CertificateIdentity id = run(retrieve(CertificateRevocation::automatic()));
  EXPECT_EQ(submissions() - before, 2u);
  EXPECT_EQ(revoked().back(), six[1].serial_number);
  EXPECT_TRUE(certifies(id.certificate, fakes::shared_rsa_key()));

  // Nothing left to revoke.
  services_.add_team(fakes::FakeTeam{"TEAMEMPTY1"});
  // With a limit of zero even a team without certificates is refused. There is nothing to revoke,
  // so the limit's own error comes back and not the one about attempts.
  services_.set_certificate_limit(0);
  log.clear();
  EXPECT_EQ(failure_of(retrieve(CertificateRevocation::automatic(), kAppleId,
                                {std::nullopt, "TEAMEMPTY1", std::nullopt, std::nullopt}))
                .chain(),
            kLimitError);
  EXPECT_TRUE(log.contains(kCertIdentityLogTarget, Level::Error, "No more certificates to revoke but still hitting max certs error"));
}

TEST_F(CertIdentityTest, AskRevokesWhatTheCallbackNames) {
  seed_shared_key();
  // Four certificates exceed the limit of three, so a submission is refused until at least two
  // have been revoked.
  services_.set_certificate_limit(3);
  const auto four = preset(4);
  const std::vector<std::string> all{four[0].serial_number, four[1].serial_number, four[2].serial_number,
                                     four[3].serial_number};

  // An empty answer revokes nothing and submits again; no answer ends with the limit.
  auto script = std::make_shared<AskScript>();
  // Consumed in order: the empty list leads to a second submission, which is refused again, and
  // the absent answer then ends the retrieval.
  script->answers = {std::vector<std::string>{}, std::nullopt};
  platform::log::CaptureSink log;
  EXPECT_EQ(failure_of(retrieve(ask(script))).chain(), kLimitError);
  EXPECT_EQ(submissions(), 2u);
  // Both calls show the full list, because the empty answer in between revoked nothing.
  EXPECT_EQ(script->shown, (std::vector<std::vector<std::string>>{all, all}));
  EXPECT_EQ(revoked(), std::vector<std::string>{});
  EXPECT_TRUE(log.contains(kCertIdentityLogTarget, Level::Error, "User did not select any certificates to revoke"));

  // Serial numbers are revoked in the order given, then the request goes through.
  script = std::make_shared<AskScript>();
  // Given against the listing order, to show that the answer's order is the one followed. Two
  // certificates are left, so the next submission fits under the limit of three.
  script->answers = {std::vector<std::string>{four[3].serial_number, four[1].serial_number}};
  log.clear();
  const CertificateIdentity id = run(retrieve(ask(script)));
  EXPECT_TRUE(certifies(id.certificate, fakes::shared_rsa_key()));
  EXPECT_EQ(revoked(), (std::vector<std::string>{four[3].serial_number, four[1].serial_number}));
  EXPECT_TRUE(log.contains(kCertIdentityLogTarget, Level::Info, "Revoking certificate with serial number: " + four[3].serial_number));

  // A failed revocation or callback ends at once; revocations made stay made. (Another
  // Apple ID, whose key no listed certificate carries.)
  services_.set_certificate_limit(2);
  script = std::make_shared<AskScript>();
  // The first serial number exists and is revoked; the second is refused by the services, which
  // ends the retrieval without another submission.
  script->answers = {std::vector<std::string>{four[0].serial_number, "NOSUCHSERIAL"}};
  EXPECT_EQ(failure_of(retrieve(ask(script), "other@example.com")).chain(),
            "Failed to revoke development certificate: Developer error 7252: No certificate with serial number "
            "NOSUCHSERIAL");
  // Two revocations from the part before, the one of four[0], and the refused one, which counts
  // because the call was made.
  EXPECT_EQ(revoked().size(), 4u);
  script = std::make_shared<AskScript>();  // no answers: the callback fails
  // No certificate fits any more, so the submission is refused and the callback is certain to be
  // asked.
  services_.set_certificate_limit(0);
  // The callback's own message comes through without an outer text around it.
  EXPECT_EQ(failure_of(retrieve(ask(script), "other@example.com")).chain(), "asked more often than scripted");
}
