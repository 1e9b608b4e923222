/*
 * Checks the CMS signatures made over CodeDirectories, the ordering of certificate chains and the
 * decoding of RSA private keys. One set of test identities, built on first use, supplies keys and
 * certificates. CodeSigner::sign turns a list of CodeDirectoryBytes into DER, which the helpers
 * parse and verify through OpenSSL, so the result is judged by an independent reader. Attribute
 * values are borrowed from the parsed message, which must stay alive while they are read. The
 * chain and key tests call their functions directly, without a signer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/plist/value.hpp"
#include "sealwright/cms.hpp"
#include "sealwright/error.hpp"
#include "sealwright/signature.hpp"
#include "tests/fakes/test_pki.hpp"

using namespace sealwright;
using platform::load_be;
namespace crypto = platform::crypto;
namespace plist = platform::plist;
using ::testing::HasSubstr;

namespace {

// Root -> intermediate -> leaf, made once for the whole binary.
struct Pki {
  // Declaration order matters here: each identity below is issued by the one above it, and members
  // are initialized in that order.
  fakes::Identity root = fakes::make_ca("Test Root");
  fakes::Identity intermediate = fakes::issue(root, "Test Intermediate", true);
  fakes::Identity leaf = fakes::issue(intermediate, "Test Developer");
};

const Pki& pki() {
  static const Pki p;
  return p;
}

// The fixed default time makes the signing-time attribute predictable. Passing nullopt produces a
// signature without that attribute, which is not the same as leaving the argument out of the
// CodeSigner constructor.
CodeSigner make_signer(std::optional<SigningTime> time = SigningTime{1700000000, 123456789}) {
  const auto& p = pki();
  return CodeSigner(p.leaf.key, p.leaf.certificate, {p.intermediate.certificate, p.root.certificate}, time);
}

// The flag tells whether a CodeDirectory uses SHA-256. The first entry is the primary one, and
// size and fill differ so that mixing up the two changes the result.
std::vector<CodeDirectoryBytes> two_code_directories() {
  return {{Bytes(300, 0x11), false}, {Bytes(400, 0x22), true}};
}

crypto::CmsPtr decode(const Bytes& der) {
  const unsigned char* p = der.data();
  crypto::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(cms);
  // d2i moves p past what it parsed, so reaching the end proves there are no stray bytes after the
  // message.
  EXPECT_EQ(p, der.data() + der.size());
  return cms;
}

// Only the root is trusted, so the intermediate has to come from the message itself. The signature
// is detached, which is why the content is passed separately.
bool verify(const Bytes& der, const Bytes& content) {
  crypto::X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), pki().root.certificate.native());
  // CMS_verify checks for the S/MIME signing purpose by default; this setting lets certificates
  // made for other uses pass.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  auto cms = decode(der);
  auto bio = crypto::memory_bio(content);
  // CMS_BINARY stops OpenSSL from translating line endings, which would change the digest of
  // binary content.
  const bool ok = CMS_verify(cms.get(), nullptr, store.get(), bio.get(), nullptr, CMS_BINARY) == 1;
  // A failed verification is an expected outcome here, and its entries would otherwise stay in the
  // thread's error queue for later calls to find.
  ERR_clear_error();
  return ok;
}

struct Attribute {
  std::string oid;
  // Pointers owned by the CMS structure; they become invalid when it is freed.
  std::vector<ASN1_TYPE*> values;
};

std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[80];
  // The final 1 forces dotted numbers even for OIDs that OpenSSL has a name for.
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

std::vector<Attribute> signed_attributes(CMS_ContentInfo* cms) {
  // Reads the first signer only; the structure test asserts that there is exactly one.
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  std::vector<Attribute> out;
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, i);
    Attribute a{oid_text(X509_ATTRIBUTE_get0_object(attr)), {}};
    for (int j = 0; j < X509_ATTRIBUTE_count(attr); ++j) a.values.push_back(X509_ATTRIBUTE_get0_type(attr, j));
    out.push_back(a);
  }
  return out;
}

Bytes string_bytes(const ASN1_STRING* s) { return Bytes(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s)); }

// The DER of a SEQUENCE value of an attribute.
Bytes sequence_der(const ASN1_TYPE* t) {
  EXPECT_EQ(t->type, V_ASN1_SEQUENCE);
  // For a SEQUENCE, OpenSSL keeps the whole encoding with tag and length, so the expected bytes
  // start with 0x30.
  return string_bytes(t->value.sequence);
}

// Returns the message text, or "no error" when signing succeeds, so callers can compare a single
// string in both cases.
std::string cms_error(const CodeSigner& signer, std::span<const CodeDirectoryBytes> cds) {
  try {
    signer.sign(cds);
  } catch (const CodeSignError& e) {
    EXPECT_EQ(e.kind(), CodeSignError::Kind::Cms);
    return e.what();
  }
  return "no error";
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(CodeSignerCms, VerifiesAgainstThePrimaryCodeDirectory) {
  const auto signer = make_signer();
  const auto cds = two_code_directories();
  const Bytes der = signer.sign(cds);
  EXPECT_TRUE(verify(der, cds[0].bytes));
  // The second CodeDirectory is covered only through the signed attributes; it is not the signed
  // content.
  EXPECT_FALSE(verify(der, cds[1].bytes));
  // OpenSSL re-encodes it to the same bytes: the encoding is canonical DER.
  auto cms = decode(der);
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, so it has to be released with
  // OPENSSL_free.
  const int len = i2d_CMS_ContentInfo(cms.get(), &out);
  EXPECT_EQ(Bytes(out, out + len), der);
  OPENSSL_free(out);
}

TEST(CodeSignerCms, StructureAndAlgorithms) {
  const auto signer = make_signer();
  auto cms = decode(signer.sign(two_code_directories()));
  EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_signed);
  EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(cms.get())), NID_pkcs7_data);
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  // Detached content can appear either as no content field or as a field holding null.
  EXPECT_TRUE(content == nullptr || *content == nullptr) << "detached";
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  // Leaf, intermediate and root. The get1 call hands over its own references, so the stack and its
  // certificates are freed together.
  EXPECT_EQ(sk_X509_num(certs), 3);
  sk_X509_pop_free(certs, X509_free);
  ASSERT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())), 1);
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  X509_ALGOR *dig = nullptr, *sig = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sig);
  const ASN1_OBJECT* obj;
  int ptype;
  const void* pval;
  X509_ALGOR_get0(&obj, &ptype, &pval, dig);
  // The digest is SHA-256 and the signature SHA-256 with RSA. Both must carry an explicit NULL
  // parameter, not an absent one.
  EXPECT_EQ(oid_text(obj), "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(ptype, V_ASN1_NULL);
  X509_ALGOR_get0(&obj, &ptype, &pval, sig);
  EXPECT_EQ(oid_text(obj), "1.2.840.113549.1.1.11");
  EXPECT_EQ(ptype, V_ASN1_NULL);
  EXPECT_EQ(CMS_SignerInfo_cert_cmp(si, pki().leaf.certificate.native()), 0) << "issuer and serial of the leaf";
  // OpenSSL counts a null attribute stack as -1, so this means the unsigned attributes are absent,
  // not present and empty.
  EXPECT_EQ(CMS_unsigned_get_attr_count(si), -1);
}

TEST(CodeSignerCms, SignedAttributesInOrderWithAppleHashes) {
  const auto signer = make_signer();
  const auto cds = two_code_directories();
  auto cms = decode(signer.sign(cds));
  const auto attrs = signed_attributes(cms.get());
  std::vector<std::string> oids;
  for (const auto& a : attrs) oids.push_back(a.oid);
  // DER sorts a SET OF by encoded bytes, and the length byte comes early, so shorter attributes
  // lead. Content type has length 0x18, signing time 0x1c and message digest 0x2f, which is why .5
  // stands before .4.
  EXPECT_EQ(oids, (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5", "1.2.840.113549.1.9.4",
                                            "1.2.840.113635.100.9.2", "1.2.840.113635.100.9.1"}));
  ASSERT_EQ(attrs.size(), 5u);
  EXPECT_EQ(OBJ_obj2nid(attrs[0].values[0]->value.object), NID_pkcs7_data);
  ASSERT_EQ(attrs[1].values[0]->type, V_ASN1_UTCTIME);
  // 1700000000 is 2023-11-14 22:13:20 UTC; the nanoseconds are dropped.
  EXPECT_EQ(string_bytes(attrs[1].values[0]->value.utctime), (Bytes{'2', '3', '1', '1', '1', '4', '2', '2', '1', '3', '2', '0', 'Z'}));
  // The message digest is SHA-256 over the primary CodeDirectory, even though that one is marked
  // as SHA-1.
  const auto md = crypto::sha256(cds[0].bytes);
  EXPECT_EQ(string_bytes(attrs[2].values[0]->value.octet_string), Bytes(md.begin(), md.end()));

  // 9.2: SHA-1 value first (shorter), then SHA-256.
  ASSERT_EQ(attrs[3].values.size(), 2u);
  const auto s1 = crypto::sha1(cds[0].bytes);
  const auto s256 = crypto::sha256(cds[1].bytes);
  // Length 0x1d is 29: 7 bytes for the SHA-1 OID and 22 for the octet string with its 20-byte
  // hash. The SHA-256 form below has 11 + 34 = 45, or 0x2d. Neither carries algorithm parameters.
  EXPECT_EQ(sequence_der(attrs[3].values[0]),
            cat({{0x30, 0x1d, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x04, 0x14}, Bytes(s1.begin(), s1.end())}));
  EXPECT_EQ(sequence_der(attrs[3].values[1]),
            cat({{0x30, 0x2d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20},
                 Bytes(s256.begin(), s256.end())}));

  // 9.1: the cdhashes property list, ending with exactly one line feed.
  ASSERT_EQ(attrs[4].values.size(), 1u);
  const Bytes xml = string_bytes(attrs[4].values[0]->value.octet_string);
  // Guards the size() - 2 index used below.
  ASSERT_GE(xml.size(), 2u);
  EXPECT_EQ(xml.back(), '\n');
  EXPECT_NE(xml[xml.size() - 2], '\n');
  const plist::Value parsed = plist::parse_xml(platform::as_text(xml));
  ASSERT_TRUE(parsed.is_dict());
  const plist::Array* hashes = parsed.as_dict()->get_array("cdhashes");
  ASSERT_TRUE(hashes);
  ASSERT_EQ(hashes->size(), 2u);
  EXPECT_EQ(*(*hashes)[0].as_data(), Bytes(s1.begin(), s1.end()));
  // The list keeps the order of the CodeDirectories, and the SHA-256 hash is cut to its first 20
  // bytes.
  EXPECT_EQ(*(*hashes)[1].as_data(), Bytes(s256.begin(), s256.begin() + 20));
}

// A lone SHA-256 CodeDirectory acts as the primary as well. The attribute count stays at five,
// while the digest values and the cdhashes list each shrink to one entry.
TEST(CodeSignerCms, OnlySha256CodeDirectorySigns) {
  const auto signer = make_signer();
  const std::vector<CodeDirectoryBytes> cds = {{Bytes(50, 0x33), true}};
  const Bytes der = signer.sign(cds);
  EXPECT_TRUE(verify(der, cds[0].bytes));
  auto cms = decode(der);
  const auto attrs = signed_attributes(cms.get());
  ASSERT_EQ(attrs.size(), 5u);
  EXPECT_EQ(attrs[3].values.size(), 1u);
  const Bytes xml = string_bytes(attrs[4].values[0]->value.octet_string);
  const auto parsed = plist::parse_xml(platform::as_text(xml));
  EXPECT_EQ(parsed.as_dict()->get_array("cdhashes")->size(), 1u);
}

TEST(CodeSignerCms, SigningTimeEncoding) {
  struct Case {
    std::optional<SigningTime> time;
    int type;  // -1: no attribute
    std::string text;
  };
  // UTCTime has a two-digit year and serves up to 2049; from 2050 on GeneralizedTime is needed.
  // The first case is the last second of 2049, and its fraction must be dropped, not rounded up
  // into 2050.
  const Case cases[] = {
      {SigningTime{2524607999, 999999999}, V_ASN1_UTCTIME, "491231235959Z"},         // 2049
      {SigningTime{2524608000, 5}, V_ASN1_GENERALIZEDTIME, "20500101000000Z"},       // 2050
      {SigningTime{0, 0}, V_ASN1_UTCTIME, "700101000000Z"},
      {std::nullopt, -1, ""},
  };
  for (const auto& c : cases) {
    auto cms = decode(make_signer(c.time).sign(two_code_directories()));
    const auto attrs = signed_attributes(cms.get());
    if (c.type < 0) {
      ASSERT_EQ(attrs.size(), 4u);
      for (const auto& a : attrs) EXPECT_NE(a.oid, "1.2.840.113549.1.9.5");
      continue;
    }
    ASSERT_EQ(attrs[1].oid, "1.2.840.113549.1.9.5");
    ASSERT_EQ(attrs[1].values[0]->type, c.type);
    const Bytes t = string_bytes(attrs[1].values[0]->value.asn1_string);
    EXPECT_EQ(std::string(t.begin(), t.end()), c.text);
  }
  // A time before 1970 is refused when signing.
  EXPECT_THAT(cms_error(make_signer(SigningTime{-1, 0}), two_code_directories()), HasSubstr("CMS signing error: "));
}

TEST(CodeSignerCms, OneTimePerSignerAndSafeAcrossThreads) {
  // No time is given here, and the signer is expected to pick one itself and keep it for all its
  // signatures.
  const CodeSigner signer(pki().leaf.key, pki().leaf.certificate, {pki().intermediate.certificate});
  ASSERT_TRUE(signer.signing_time());
  const auto cds = two_code_directories();
  const Bytes first = signer.sign(cds);
  // Sized before the loop so that each task writes only its own element and no lock is needed.
  std::vector<Bytes> results(16);
  tbb::parallel_for(0, 16, [&](int i) { results[i] = signer.sign(cds); });
  // PKCS#1 v1.5 is deterministic: with one signing time every signature is identical.
  for (const auto& r : results) EXPECT_EQ(r, first);
  EXPECT_TRUE(verify(first, cds[0].bytes));
}

TEST(CodeSignerCms, CertificateSetHoldsEachCertificateOnce) {
  const auto& p = pki();
  // The leaf is repeated in the chain and the intermediate appears twice, yet only two
  // certificates may end up in the message.
  const CodeSigner signer(p.leaf.key, p.leaf.certificate,
                          {p.leaf.certificate, p.intermediate.certificate, p.intermediate.certificate},
                          SigningTime{1700000000, 0});
  auto cms = decode(signer.sign(two_code_directories()));
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  EXPECT_EQ(sk_X509_num(certs), 2);
  sk_X509_pop_free(certs, X509_free);
}

TEST(CodeSignerCms, Refusals) {
  const auto signer = make_signer();
  // An empty list has no primary CodeDirectory. A lone SHA-1 one gets past that check and fails
  // the next.
  EXPECT_EQ(cms_error(signer, {}), "CMS signing error: cannot build CMS without a primary CodeDirectory");
  const std::vector<CodeDirectoryBytes> sha1_only = {{Bytes(10, 1), false}};
  EXPECT_EQ(cms_error(signer, sha1_only), "CMS signing error: cannot build CMS without a SHA-256 CodeDirectory");
  const std::vector<CodeDirectoryBytes> same_twice = {{Bytes(10, 1), true}, {Bytes(10, 1), true}};
  EXPECT_THAT(cms_error(signer, same_twice), HasSubstr("duplicate"));
  // The wrong key type is reported by sign, not by the constructor, which runs outside the try
  // block in cms_error.
  const CodeSigner ec_signer(crypto::PrivateKey(crypto::EvpPkeyPtr(EVP_EC_gen("P-256"))), pki().leaf.certificate, {});
  EXPECT_EQ(cms_error(ec_signer, two_code_directories()), "CMS signing error: signing key is not an RSA key");
}

TEST(CodeSignerCms, FitsTheEmbeddedSignature) {
  const auto signer = make_signer();
  const Bytes code(5000, 0x90);
  SignatureInput in;
  in.identifier = "org.tarnwick.Halvex";
  in.code = code;
  in.code_limit = code.size();
  in.entitlements_blob = make_blob(magic::xml_entitlements, {});
  const Bytes sb = build_embedded_signature(in, &signer, 16384);
  // Big-endian layout: the entry count is at offset 8 and the index starts at 12, with 8 bytes per
  // entry for slot type and offset. The fifth entry thus has its type at 12 + 32 = 44 and its
  // offset at 48.
  const std::uint32_t count = load_be<std::uint32_t>(sb, 8);
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(load_be<std::uint32_t>(sb, 12 + 8 * 4), 0x10000u);
  const std::uint32_t cms_offset = load_be<std::uint32_t>(sb, 16 + 8 * 4);
  const std::uint32_t cd_offset = load_be<std::uint32_t>(sb, 16);
  // Skips the blob's 8-byte header of magic and length. The CMS is the last blob, so it runs to
  // the end of the buffer.
  const Bytes cms(sb.begin() + cms_offset + 8, sb.end());
  // The length field at offset 4 includes the header, and the signature covers the CodeDirectory
  // with that header.
  const Bytes cd(sb.begin() + cd_offset, sb.begin() + cd_offset + load_be<std::uint32_t>(sb, cd_offset + 4));
  EXPECT_TRUE(verify(cms, cd));
  try {
    build_embedded_signature(in, &signer, 100);
    FAIL();
  } catch (const CodeSignError& e) {
    EXPECT_EQ(e.kind(), CodeSignError::Kind::SignatureTooLarge);
    // The reported size is that of the CMS blob with its header, not of the whole embedded
    // signature.
    EXPECT_EQ(e.actual(), cms.size() + 8);
  }
}

TEST(CertificateChain, PushUniqueAndOrder) {
  const auto& p = pki();
  std::vector<Certificate> list;
  certificate_chain_push_unique(list, p.root.certificate);
  certificate_chain_push_unique(list, p.intermediate.certificate);
  // A second object parsed from the same DER must count as a duplicate, so equality goes by
  // content.
  certificate_chain_push_unique(list, crypto::Certificate::from_der(p.root.certificate.der()));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], p.root.certificate);

  // Unrelated candidates are left out; candidate order does not matter.
  auto stray = fakes::make_ca("Stray Root");
  const std::vector<Certificate> candidates = {stray.certificate, p.root.certificate, p.intermediate.certificate};
  const auto chain = order_certificate_chain(p.leaf.certificate, candidates);
  // The chain starts with the issuer of the leaf; the leaf itself is not part of it.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], p.intermediate.certificate);
  EXPECT_EQ(chain[1], p.root.certificate);

  EXPECT_TRUE(order_certificate_chain(p.root.certificate, candidates).empty()) << "self-signed leaf";
}

TEST(CertificateChain, MissingIssuerAndCycle) {
  const auto& p = pki();
  try {
    // The root alone cannot help, because the walk already stops at the leaf's own issuer.
    order_certificate_chain(p.leaf.certificate, std::vector<Certificate>{p.root.certificate});
    FAIL();
  } catch (const CodeSignError& e) {
    EXPECT_STREQ(e.what(),
                 "CMS signing error: missing issuer certificate O=Corvane Test,CN=Test Intermediate for the "
                 "code-signing certificate chain");
  }
  // A is issued by B and B by A.
  const auto& key = fakes::shared_rsa_key();
  // All three certificates share one key, so only the names form the loop. The walk goes from L to
  // A, then B, then back to A, and must end with an error instead of running forever.
  fakes::CertificateRequest a, b, leaf;
  a.subject_cn = "A";
  a.issuer_cn = "B";
  b.subject_cn = "B";
  b.issuer_cn = "A";
  leaf.subject_cn = "L";
  leaf.issuer_cn = "A";
  const auto cert_a = fakes::make_certificate(a, key, key);
  const auto cert_b = fakes::make_certificate(b, key, key);
  const auto cert_leaf = fakes::make_certificate(leaf, key, key);
  try {
    order_certificate_chain(cert_leaf, std::vector<Certificate>{cert_a, cert_b});
    FAIL();
  } catch (const CodeSignError& e) {
    EXPECT_STREQ(e.what(), "CMS signing error: certificate chain contains a cycle");
  }
}

TEST(RsaPrivateKey, Pkcs8AndPkcs1) {
  const auto& key = fakes::shared_rsa_key();
  const Bytes pkcs8 = key.to_pkcs8_der();
  unsigned char* out = nullptr;
  // For an RSA key this call writes the traditional PKCS#1 form.
  const int len = i2d_PrivateKey(key.native(), &out);
  ASSERT_GT(len, 0);
  const Bytes pkcs1(out, out + len);
  OPENSSL_free(out);
  // If both encodings were equal, the two decode checks below would test the same input twice.
  ASSERT_NE(pkcs1, pkcs8);
  // Decoded keys are compared through their PKCS#8 encoding, so either input form must lead to the
  // same key.
  EXPECT_EQ(rsa_private_key_from_der(pkcs8).to_pkcs8_der(), pkcs8);
  EXPECT_EQ(rsa_private_key_from_der(pkcs1).to_pkcs8_der(), pkcs8);

  // An EC key in PKCS#8 is not an RSA key; garbage is neither form.
  crypto::EvpPkeyPtr ec(EVP_EC_gen("P-256"));
  const Bytes ec_pkcs8 = crypto::PrivateKey(std::move(ec)).to_pkcs8_der();
  // The second input is well-formed DER, a SEQUENCE holding the integer 0, but not a key. The
  // empty input must fail in the same way.
  for (const Bytes& bad : {ec_pkcs8, Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, Bytes{}}) {
    try {
      rsa_private_key_from_der(bad);
      FAIL();
    } catch (const CodeSignError& e) {
      const std::string text = e.what();
      // rfind with position 0 matches only at the start, so this is a prefix test. The message has
      // to give the reasons from both decoding attempts.
      EXPECT_EQ(text.rfind("CMS signing error: failed to decode RSA private key as PKCS#8 (", 0), 0u) << text;
      EXPECT_THAT(text, HasSubstr(") or PKCS#1 ("));
    }
  }
}
