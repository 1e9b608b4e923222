/*
 * Checks the cryptography wrappers against published vectors, exact encodings and OpenSSL itself.
 * Digests and key derivation are compared as hex, DER output octet by octet, and a signature is
 * verified by direct OpenSSL calls rather than by the wrapper that made it. Certificates come from
 * the test authority in fakes, and are taken through DER and PEM and back. Refusals are checked
 * beside the accepted values, so each limit is seen from both sides where it matters.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "platform/bytes.hpp"
#include "platform/crypto/bignum.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/crypto/kdf.hpp"
#include "platform/crypto/der.hpp"
#include "tests/fakes/test_pki.hpp"

namespace crypto = platform::crypto;
namespace der = platform::crypto::der;

namespace {

std::string hex(std::span<const std::uint8_t> b) { return platform::to_hex(b); }

}  // namespace

TEST(Digest, KnownVectors) {
  const std::string abc = "abc";
  const auto in = platform::as_bytes(abc);
  EXPECT_EQ(hex(crypto::sha1(in)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(crypto::sha256(in)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto h = crypto::Hasher::sha256();
  // Feeding the input in two pieces must give the same digest as hashing it whole.
  h.update(in.subspan(0, 1)).update(in.subspan(1));
  EXPECT_EQ(hex(h.finish()), hex(crypto::sha256(in)));
  std::uint8_t out[20];
  auto reused = crypto::Hasher::sha1();
  // The empty digest comes first so that any state it left in the reused hasher would spoil the
  // known value for abc.
  reused.digest({}, out);
  reused.digest(in, out);
  EXPECT_EQ(hex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Random, FillsAndDiffers) {
  auto a = crypto::random_bytes(32), b = crypto::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so equality means the
  // output is not random.
  EXPECT_NE(a, b);
}

TEST(DerWriter, Encodings) {
  struct Case {
    der::Bytes got;
    const char* want;
  };
  // The values sit at the points where an encoding changes shape. A length up to 127 takes one
  // octet, and 128 becomes 81 80. Integer 128 gets a leading zero octet because 80 alone would
  // read as negative, while -129 needs two octets, ff7f. Times switch from the two-digit to the
  // four-digit year at 2050. The set's members come out sorted by their encodings, 020105 before
  // 0400 before 040102, eight octets in all.
  const Case cases[] = {
      {der::length_octets(0), "00"},
      {der::length_octets(127), "7f"},
      {der::length_octets(128), "8180"},
      {der::length_octets(255), "81ff"},
      {der::length_octets(256), "820100"},
      {der::length_octets(65536), "83010000"},
      {der::integer(0), "020100"},
      {der::integer(1), "020101"},
      {der::integer(128), "02020080"},
      {der::integer(-1), "0201ff"},
      {der::integer(-129), "0202ff7f"},
      {der::unsigned_integer(std::uint64_t{0}), "020100"},
      {der::unsigned_integer(~std::uint64_t{0}), "020900ffffffffffffffff"},
      {der::oid("1.2.840.113549.1.7.2"), "06092a864886f70d010702"},
      {der::oid("1.2.840.113635.100.9.2"), "06092a864886f763640902"},
      {der::oid("2.16.840.1.101.3.4.2.1"), "0609608648016503040201"},
      {der::null(), "0500"},
      {der::boolean(true), "0101ff"},
      {der::time(0), "170d3730303130313030303030305a"},
      {der::time(2524607999), "170d3439313233313233353935395a"},  // 2049-12-31T23:59:59Z
      {der::time(2524608000), "180f32303530303130313030303030305a"},  // 2050-01-01
      {der::set_of({{0x04, 0x01, 0x02}, {0x04, 0x00}, {0x02, 0x01, 0x05}}), "31080201050400040102"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want);
}

TEST(DerWriter, Refusals) {
  // Two equal members are refused rather than written twice or merged.
  EXPECT_THROW(der::set_of({{0x05, 0x00}, {0x05, 0x00}}), der::DerError);
  EXPECT_THROW(der::time(-1), der::DerError);
  EXPECT_THROW(der::time(253402300800), der::DerError);  // year 10000
  EXPECT_THROW(der::length_octets(std::size_t{1} << 28), der::DerError);
  // Besides malformed text, this covers the rules for the first two numbers: the first is at most
  // 2, and the second at most 39 when the first is 0 or 1, which rules out 3.1 and 1.40. A single
  // number is not enough either.
  for (const char* bad : {"", "1", "1.", "1..2", "3.1", "1.40", "a.b"}) {
    EXPECT_THROW(der::oid(bad), der::DerError) << bad;
  }
}

TEST(Certificate, RoundTripsAndNames) {
  auto ca = fakes::make_ca("Root A");
  auto leaf = fakes::issue(ca, "Leaf, \"quoted\"");
  auto again = crypto::Certificate::from_der(leaf.certificate.der());
  EXPECT_EQ(again, leaf.certificate);
  EXPECT_EQ(crypto::Certificate::from_pem(leaf.certificate.to_pem()), leaf.certificate);
  EXPECT_FALSE(again == ca.certificate);
  // Compared as DER, since chain building matches the encoded issuer name with the encoded subject
  // name of the authority.
  EXPECT_EQ(leaf.certificate.issuer_der(), ca.certificate.subject_der());
  EXPECT_EQ(ca.certificate.subject_text(), "O=Corvane Test,CN=Root A");
  // The comma and the quotes inside the name are escaped, so they cannot be taken for the
  // separator between name parts.
  EXPECT_EQ(leaf.certificate.subject_text(), "O=Corvane Test,CN=Leaf\\, \\\"quoted\\\"");
  auto der_bytes = leaf.certificate.der();
  // One surplus byte after a complete certificate is enough for a refusal, as is a cut after ten
  // bytes below.
  der_bytes.push_back(0);
  EXPECT_THROW(crypto::Certificate::from_der(der_bytes), crypto::CryptoError);
  EXPECT_THROW(crypto::Certificate::from_der(std::span(der_bytes).first(10)), crypto::CryptoError);
}

TEST(PrivateKey, SignsVerifiably) {
  const auto& key = fakes::shared_rsa_key();
  EXPECT_TRUE(key.is_rsa());
  const std::uint8_t msg[] = {1, 2, 3};
  auto sig = key.sign_sha256(msg);
  // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit key.
  EXPECT_EQ(sig.size(), 256u);
  crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.native()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg, sizeof msg), 1);
  auto pem_again = crypto::PrivateKey::from_pem(key.to_pkcs8_pem());
  EXPECT_EQ(pem_again.to_pkcs8_der(), key.to_pkcs8_der());
}

TEST(Hkdf, Rfc5869Vectors) {
  // RFC 5869 test cases 1 (salt and info) and 3 (neither).
  const crypto::Bytes ikm(22, 0x0b);
  crypto::Bytes salt(13), info(10);
  // Fills the salt with 00 to 0c and the info with f0 to f9.
  std::iota(salt.begin(), salt.end(), std::uint8_t{0x00});
  std::iota(info.begin(), info.end(), std::uint8_t{0xf0});
  // 42 bytes are more than one SHA-256 block of 32, so the expansion has to run a second round and
  // cut its output to 10 bytes.
  EXPECT_EQ(hex(crypto::hkdf_sha256(ikm, salt, info, 42).view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(hex(crypto::hkdf_sha256(ikm, {}, {}, 42).view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Bignum, BytesBothWaysWithPadding) {
  const crypto::Bytes leading_zeros{0x00, 0x00, 0x01, 0x02};
  auto n = crypto::bignum_from_bytes(leading_zeros);
  EXPECT_EQ(BN_get_word(n.get()), 0x102u);
  EXPECT_EQ(hex(crypto::bignum_to_bytes(n.get())), "0102");
  // The width pads on the left up to the size asked for. The value 0x0102 needs two bytes, so 4
  // adds two zeros, 2 fits exactly and 1 is refused below instead of being cut.
  EXPECT_EQ(hex(crypto::bignum_to_bytes(n.get(), 4)), "00000102");
  EXPECT_EQ(hex(crypto::bignum_to_bytes(n.get(), 2)), "0102");
  EXPECT_THROW(crypto::bignum_to_bytes(n.get(), 1), crypto::CryptoError);
  auto secret = crypto::secret_bignum_from_bytes(leading_zeros);
  EXPECT_EQ(BN_cmp(secret.get(), n.get()), 0);
  auto zero = crypto::new_secret_bignum();
  // Zero has no significant bytes, so without a width the result is empty, not a single zero byte.
  EXPECT_TRUE(crypto::bignum_to_bytes(zero.get()).empty());
  EXPECT_EQ(hex(crypto::bignum_to_bytes(zero.get(), 3)), "000000");
}
