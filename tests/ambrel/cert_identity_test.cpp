/*
 * Exercises a signing identity from four sides: its PKCS#12 export, the fields reported when an
 * export fails, the hex form of its serial number, and the certificate chain handed to the code
 * signer. Leaf certificates are made on the fly for one shared RSA key, so no stored fixtures are
 * needed. Exported archives are read back by a parser, by a walk over the ASN.1 structure and by
 * the openssl command, so the code that writes them is not its own judge. The chain tests mix
 * certificates from a profile with the built-in Apple ones.
 */
#include "ambrel/sideload/cert_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ambrel/data/apple_certificates.hpp"
#include "ambrel/report.hpp"
#include "sealwright/cms.hpp"
#include "tests/fakes/fake_developer_services.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/pkcs12_check.hpp"

namespace sl = ambrel::sideload;
namespace crypto = platform::crypto;
using corvane::testing::count_of;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A development certificate for the shared key, issued by a test authority.
sl::CertificateIdentity identity(const std::string& cn = "Apple Development: Test", std::uint64_t serial = 0) {
  // Made once and kept for all calls, so each certificate from here is signed by the same
  // authority key. The name given to it must equal the issuer name set in the request below.
  static const fakes::Identity ca = fakes::make_ca("Corvane Test Developer CA");
  fakes::CertificateRequest request;
  request.subject_cn = cn;
  request.issuer_cn = "Corvane Test Developer CA";
  request.serial = serial;
  return sl::CertificateIdentity(fakes::make_certificate(request, fakes::shared_rsa_key(), ca.key),
                                 "B4A3E1D0-5C2F-4A8E-9E61-0F2D3C4B5A69", "Corvane", fakes::shared_rsa_key());
}

// The zero defaults match none of the values the export test expects, so an archive in which no
// key bag was found cannot pass by accident.
struct KeyBagParameters {
  int salt_length = 0;
  long iterations = 0;
  int prf = 0;
  int cipher = 0;
  int iv_length = 0;
};

// The PBES2 parameters of the archive's one shrouded key bag, read with OpenSSL's ASN.1
// templates.
KeyBagParameters key_bag_parameters(const crypto::Bytes& archive) {
  // d2i_PKCS12 advances the pointer it is given, so it gets a local copy.
  const unsigned char* cursor = archive.data();
  std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(archive.size())));
  EXPECT_TRUE(p12);
  KeyBagParameters out;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  // Counted across all safes, because the key and the certificate may sit in different ones. The
  // check after the loop then requires exactly one shrouded key.
  int shrouded = 0;
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    EXPECT_EQ(OBJ_obj2nid(safe->type), NID_pkcs7_data);  // neither safe is encrypted as a whole
    STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      // Certificate bags are passed over; only the shrouded key bag carries the encryption
      // parameters wanted here.
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
      ++shrouded;
      const X509_ALGOR* algorithm = nullptr;
      // The algorithm is borrowed from the bag, not copied, so it must be read before the bags are
      // freed at the end of this pass.
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
      EXPECT_EQ(OBJ_obj2nid(algorithm->algorithm), NID_pbes2);
      // Unpacking allocates new structures, here and for the key derivation parameters below, so
      // both are freed by hand once their values are copied out.
      auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
      auto* kdf = static_cast<PBKDF2PARAM*>(
          ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
      out.salt_length = kdf->salt->value.octet_string->length;
      out.iterations = ASN1_INTEGER_get(kdf->iter);
      // The PRF field is optional in PBKDF2, and leaving it out means HMAC-SHA1. An archive
      // without it is therefore reported as SHA-1 and fails the SHA-256 check instead of
      // dereferencing null.
      out.prf = kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
      out.cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
      // For AES in CBC mode the cipher's parameter is the initialisation vector itself, held as an
      // octet string, so its length is one block of 16 bytes.
      out.iv_length = ASN1_STRING_length(pbe2->encryption->parameter->value.octet_string);
      PBKDF2PARAM_free(kdf);
      PBE2PARAM_free(pbe2);
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  EXPECT_EQ(shrouded, 1);
  return out;
}

std::vector<std::string> local_key_ids(const std::string& info) {
  std::vector<std::string> ids;
  // The character class includes the space but not the line break, so a match takes the whole id
  // with its trailing space and stops at the end of the line.
  const std::regex line("localKeyID: ([0-9A-F ]+)");
  for (std::sregex_iterator it(info.begin(), info.end(), line), end; it != end; ++it) ids.push_back((*it)[1]);
  return ids;
}

}  // namespace

TEST(Pkcs12Export, OpensWithOpenSslAndCarriesExactlyTheIdentity) {
  const auto id = identity();
  for (const std::string password : {"B4A3E1D0-5C2F-4A8E-9E61-0F2D3C4B5A69", ""}) {
    SCOPED_TRACE("password \"" + password + "\"");
    const crypto::Bytes first = id.to_pkcs12(password);
    const crypto::Bytes second = id.to_pkcs12(password);
    EXPECT_NE(first, second);  // fresh salts and initialisation vector

    std::vector<std::string> ids;
    for (const crypto::Bytes* archive : {&first, &second}) {
      const auto parsed = corvane::testing::parse_pkcs12(*archive, password);
      // EVP_PKEY_eq returns 1 for equal keys but can also return negative values, so the result is
      // compared with 1 and not used as a truth value.
      EXPECT_EQ(EVP_PKEY_eq(parsed.key.native(), id.private_key.native()), 1);
      EXPECT_EQ(parsed.certificate, id.certificate);
      // Only the identity's own certificate belongs in the archive; its issuer must not be added
      // as an extra.
      EXPECT_EQ(parsed.chain_length, 0u);

      // Read through the library before the command-line check, so the parameters are tested even
      // where the openssl command is absent.
      const KeyBagParameters p = key_bag_parameters(*archive);
      EXPECT_EQ(p.salt_length, 32);
      EXPECT_EQ(p.iterations, 10000);
      EXPECT_EQ(p.prf, NID_hmacWithSHA256);
      EXPECT_EQ(p.cipher, NID_aes_256_cbc);
      EXPECT_EQ(p.iv_length, 16);

      const auto info = corvane::testing::openssl_pkcs12_info(*archive, password);
      // Skipping leaves the whole test function, not just this pass, so the remaining archives,
      // passwords and the id comparison are not reached.
      if (!info) GTEST_SKIP() << "the openssl command is not installed";
      ASSERT_EQ(info->first, 0) << info->second;
      const std::string& text = info->second;
      EXPECT_THAT(text, HasSubstr("MAC: sha256, Iteration 10000"));
      EXPECT_THAT(text, HasSubstr("MAC length: 32, salt length: 32"));
      EXPECT_THAT(text, HasSubstr("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"));
      EXPECT_EQ(count_of(text, "Certificate bag"), 1u);
      EXPECT_EQ(count_of(text, "-----BEGIN CERTIFICATE-----"), 1u);
      // One name on the certificate bag and one on the key bag. The local key ids below are
      // counted the same way.
      EXPECT_EQ(count_of(text, "friendlyName: ambrel"), 2u);
      const auto bag_ids = local_key_ids(text);
      ASSERT_EQ(bag_ids.size(), 2u);
      // Equal local key ids are how a PKCS#12 reader pairs the private key with its certificate.
      EXPECT_EQ(bag_ids[0], bag_ids[1]);
      EXPECT_EQ(bag_ids[0].size(), 8u * 3);  // eight bytes, "XX " each
      ids.push_back(bag_ids[0]);
    }
    EXPECT_EQ(ids[0], ids[1]);  // the key's id does not change between exports

    // One extra character must be enough for the archive to be refused.
    EXPECT_THROW(corvane::testing::parse_pkcs12(first, password + "x"), std::runtime_error);
  }
}

TEST(Pkcs12Export, FailureFieldsDescribeTheInputsButNotThePassword) {
  struct Case {
    const char* cn;
    std::string password;
    bool non_bmp;
    const char* codepoint;  // one of the subject's
    std::size_t password_chars;
  };
  // The rows separate characters from bytes. The second password is five bytes in UTF-8 but four
  // characters, since C3 A4 is one character. In the third subject, F0 9F 98 80 decodes to
  // U+1F600, which lies above U+FFFF and so sets the non-BMP flag.
  const Case cases[] = {
      {"Plain", "secret", false, "U+0050", 6},
      {"Caf\xc3\xa9", "p\xc3\xa4ss", false, "U+00E9", 4},
      {"Smile \xf0\x9f\x98\x80", "", true, "U+1F600", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cn);
    const auto id = identity(c.cn);
    // The key length is passed as a plain number and must come back unchanged in key_der_len; the
    // key itself is not handed over.
    const auto f = sl::pkcs12_failure_fields(id.certificate, 1218, c.password);
    EXPECT_THAT(f.cert_subject, HasSubstr(std::string("CN=") + c.cn));
    EXPECT_EQ(f.cert_issuer, "O=Corvane Test,CN=Corvane Test Developer CA");
    EXPECT_EQ(f.has_non_bmp_subject_chars, c.non_bmp);
    // Padding both strings with spaces makes the match cover a whole entry, including the first
    // and last, so a longer code point with the same beginning does not count.
    EXPECT_THAT(" " + f.cert_subject_codepoints + " ", HasSubstr(std::string(" ") + c.codepoint + " "));
    EXPECT_EQ(f.cert_der_len, id.certificate.der().size());
    EXPECT_EQ(f.key_der_len, 1218u);
    EXPECT_EQ(f.password_char_len, c.password_chars);
    // Every string contains the empty string, so the negative check would fail for an empty
    // password.
    if (!c.password.empty()) {
      EXPECT_THAT(f.to_string(), Not(HasSubstr(c.password)));
    }
  }
  const auto f = sl::pkcs12_failure_fields(identity("A").certificate, 5, "pw");
  // rfind with position 0 looks only at the start of the text, which makes this a prefix check.
  EXPECT_EQ(f.to_string().rfind("cert_subject=\"O=Corvane Test,CN=A\" cert_issuer=", 0), 0u) << f.to_string();
  EXPECT_THAT(f.to_string(), HasSubstr(" has_non_bmp_subject_chars=false "));
  EXPECT_THAT(f.to_string(), HasSubstr(" password_char_len=2"));
}

// Zeros are dropped by digit, not by byte: 0x05 gives "5" and 0x0F0E0D gives "F0E0D", where the
// zeros further in stay.
TEST(CertificateSerialHex, UpperCaseWithoutLeadingZeros) {
  struct Case {
    std::uint64_t serial;
    const char* hex;
  };
  // 0x8A0B is encoded 00 8A 0B: the sign byte goes too.
  for (const Case& c : {Case{0x8A0B, "8A0B"}, Case{0x05, "5"}, Case{0x0F0E0D, "F0E0D"}, Case{0x7CAF690A25B739FE, "7CAF690A25B739FE"}}) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(sl::certificate_serial_hex(identity("Serial", c.serial)), c.hex);
  }
}

namespace {

sl::CertificateIdentity identity_for(crypto::Certificate certificate) {
  return sl::CertificateIdentity(std::move(certificate), "", "", fakes::shared_rsa_key());
}

// The issuer name stays empty for a self-issued certificate, and also where the issuer's
// certificate is passed to make_certificate instead.
fakes::CertificateRequest leaf(const std::string& cn, const std::string& issuer_cn = "") {
  fakes::CertificateRequest r;
  r.subject_cn = cn;
  r.issuer_cn = issuer_cn;
  return r;
}

// Returns the full error text, or a fixed marker when nothing is thrown, so a missing failure
// shows up as a readable mismatch.
std::string chain_error(const sl::CertificateIdentity& id, const std::vector<crypto::Bytes>& profile) {
  const auto report = corvane::testing::error_of<ambrel::Report>([&] { id.code_signer(profile); });
  return report ? report->chain() : "(no error)";
}

}  // namespace

TEST(CertificateChain, RunsFromTheIssuerToARootOverTheProfileAndApplesCertificates) {
  const auto g3 = crypto::Certificate::from_der(ambrel::data::apple_wwdr_g3_der);
  const auto root = crypto::Certificate::from_der(ambrel::data::apple_root_ca_der);
  const auto& key = fakes::shared_rsa_key();

  // Issued by Apple's developer authority, with a profile that carries no certificates.
  const auto apple_leaf = identity_for(fakes::make_certificate(leaf("Apple Development: Test"), key, key, g3));
  // The leaf names Apple's authority as issuer but is signed with the shared test key. A chain is
  // still expected, so building it must not depend on checking that signature.
  const sealwright::CodeSigner apple_signer = apple_leaf.code_signer({});
  EXPECT_EQ(apple_signer.certificate(), apple_leaf.certificate);
  const auto apple_chain = apple_signer.chain();
  ASSERT_EQ(apple_chain.size(), 2u);
  EXPECT_EQ(apple_chain[0], g3);
  EXPECT_EQ(apple_chain[1], root);
  // Comparing with g3 and root cannot reveal a change in the embedded data, as both sides come
  // from the same arrays. The sizes pin it down.
  EXPECT_EQ(apple_chain[0].der().size(), 1109u);
  EXPECT_EQ(apple_chain[1].der().size(), 1215u);
  // Apple's certificates in the profile as well are not taken twice.
  EXPECT_EQ(apple_leaf.code_signer(std::vector<crypto::Bytes>{root.der(), g3.der()}).chain(), apple_chain);

  // The simulated services' certificates chain over the profile's own certificates.
  const fakes::FakeDeveloperServices services;
  const auto fake_leaf = identity_for(fakes::make_certificate(leaf("Apple Development: Fake"), key,
                                                              services.ca().key, services.ca().certificate));
  // The root is listed before the authority, yet the expected chain has the authority first: the
  // order follows the issuer links, not the profile.
  const std::vector<crypto::Bytes> profile{services.root().certificate.der(), services.ca().certificate.der()};
  EXPECT_EQ(fake_leaf.code_signer(profile).chain(),
            (std::vector<crypto::Certificate>{services.ca().certificate, services.root().certificate}));

  // Self-issued: nothing above it.
  EXPECT_TRUE(identity_for(fakes::make_certificate(leaf("Self"), key, key)).code_signer(profile).chain().empty());
}

TEST(CertificateChain, FailsOnMissingIssuersCyclesAndUndecodableCertificates) {
  const auto& key = fakes::shared_rsa_key();
  const auto orphan = identity_for(fakes::make_certificate(leaf("Leaf", "Nowhere CA"), key, key));
  EXPECT_EQ(chain_error(orphan, {}),
            "missing issuer certificate O=Corvane Test,CN=Nowhere CA for the code-signing certificate chain");

  // A issued by B, B issued by A.
  const auto a = fakes::make_certificate(leaf("Loop A", "Loop B"), key, key);
  const auto b = fakes::make_certificate(leaf("Loop B", "Loop A"), key, key);
  // The walk goes from Leaf to Loop A, to Loop B and back to Loop A. Without a check for repeats
  // it would never reach a self-issued certificate and end.
  const auto looped = identity_for(fakes::make_certificate(leaf("Leaf", "Loop A"), key, key));
  EXPECT_EQ(chain_error(looped, {a.der(), b.der()}), "certificate chain contains a cycle");

  // 30 00 is an empty ASN.1 sequence: well-formed DER, but no certificate. Loop B is absent here
  // too, so the decoding error must win over the missing issuer, and a bad entry is not silently
  // skipped.
  const std::string bad = chain_error(looped, {a.der(), crypto::Bytes{0x30, 0x00}});
  EXPECT_EQ(bad.rfind("failed to decode chain certificate: ", 0), 0u) << bad;
}
