// The sign-in cryptography against known answers from tests/platform/make_sign_in_vectors.py,
// which computes them with Python's hashlib, hmac and pow and an AES of its own.
#include <gtest/gtest.h>

#include <string>

#include "platform/bytes.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/cipher.hpp"
#include "platform/crypto/kdf.hpp"
#include "platform/crypto/srp.hpp"
#include "tests/fakes/fake_srp.hpp"
#include "tests/platform/sign_in_vectors.hpp"

namespace crypto = platform::crypto;
namespace srp = platform::crypto::srp;
namespace vectors = sign_in_vectors;

namespace {

// Reads two digits at a time in base 16, so "0a10" becomes {0x0a, 0x10}. Leading zero bytes are
// kept, which the tests on a padded B depend on. An empty string gives no bytes, an odd last digit
// is dropped, and a pair that does not start with a hex digit makes std::stoi throw.
crypto::Bytes unhex(std::string_view hex) {
  crypto::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::span<const std::uint8_t> text(std::string_view s) { return platform::as_bytes(s); }

std::string hex(std::span<const std::uint8_t> b) { return platform::to_hex(b); }

// What the login code derives from the password before SRP: "s2k" stretches the raw
// SHA-256 of the password, "s2k_fo" its lower-case hex text.
crypto::SecretString password_key(const vectors::SrpExchange& v) {
  auto p = crypto::sha256(text(v.password));
  // The two protocols feed PBKDF2 different inputs for the same password: 32 raw bytes, or 64 hex
  // characters. Any protocol other than "s2k" takes the hex form.
  std::string source = v.protocol == "s2k" ? std::string(p.begin(), p.end()) : platform::to_hex(p);
  return crypto::pbkdf2_hmac_sha256(text(source), unhex(v.salt), v.iterations, 32);
}

}  // namespace

// Fixing the private value makes the whole exchange reproducible, so each stage can be compared on
// its own: password key, A, M1, K, and last the server's proof. The first mismatch shows which
// stage went wrong.
TEST(Srp, MatchesIndependentExchanges) {
  for (const auto& v : vectors::kExchanges) {
    SCOPED_TRACE(std::string(v.name));
    auto key = password_key(v);
    EXPECT_EQ(hex(key.view()), v.P);
    srp::SrpClient client(unhex(v.a));
    EXPECT_EQ(hex(client.public_value()), v.A);
    auto verifier = client.process_reply(text(v.user), key.view(), unhex(v.salt), unhex(v.B));
    EXPECT_EQ(hex(verifier.proof()), v.M1);
    EXPECT_EQ(hex(verifier.key()), v.K);
    EXPECT_NO_THROW(verifier.verify_server(unhex(v.M2)));
  }
}

// Uses the exchange whose A is one byte short of the 256-byte modulus and whose B starts with a
// zero byte. The client must send A without padding it back to 256 bytes.
TEST(Srp, ShortPublicValueTravelsMinimalAndPaddedBEntersProofAsReceived) {
  const auto& v = vectors::kExchanges[1];
  srp::SrpClient client(unhex(v.a));
  EXPECT_EQ(client.public_value().size(), 255u);
  ASSERT_EQ(unhex(v.B).size(), 256u);
  // Fatal because the rest only makes sense if the byte removed below is a leading zero; dropping
  // any other byte would change the number and with it K.
  ASSERT_EQ(unhex(v.B)[0], 0);
  // The same B without its leading zero is the same number (same S and K) but a
  // different M1: B enters the proof exactly as it arrived.
  auto key = password_key(v);
  auto stripped = unhex(v.B);
  stripped.erase(stripped.begin());
  auto verifier = client.process_reply(text(v.user), key.view(), unhex(v.salt), stripped);
  EXPECT_EQ(hex(verifier.key()), v.K);
  EXPECT_NE(hex(verifier.proof()), v.M1);
}

// Both sides can agree on K under different user names, so a wrong name shows up only when the
// proofs are compared.
TEST(Srp, UserNameEntersOnlyTheProof) {
  const auto& v = vectors::kExchanges[0];
  auto key = password_key(v);
  srp::SrpClient client(unhex(v.a));
  auto other = client.process_reply(text("someone.else@example.com"), key.view(), unhex(v.salt), unhex(v.B));
  EXPECT_EQ(hex(other.key()), v.K);
  EXPECT_NE(hex(other.proof()), v.M1);
}

TEST(Srp, RefusesServerValuesThatAreZeroModuloNOrTooWide) {
  const auto& v = vectors::kExchanges[0];
  auto key = password_key(v);
  srp::SrpClient client(unhex(v.a));
  // The group's modulus N, 256 bytes. As a B it is congruent to zero, which would make the shared
  // secret independent of the password.
  const auto n = unhex(
      "ac6bdb41324a9a9bf166de5e1389582faf72b6651987ee07fc3192943db56050a37329cbb4a099ed8193e0757767a13dd52312ab4b"
      "03310dcd7f48a9da04fd50e8083969edb767b0cf6095179a163ab3661a05fbd5faaae82918a9962f0b93b855f97993ec975eeaa80d"
      "740adbf4ff747359d041d5c33ea71d281e446b14773bca97b43a23fb801676bd207a436c6481f1d2b9078717461a5b9d32e688f877"
      "48544523b524b0d57d5ea77a2775d2ecfa032cfbdbf52fb3786160279004e57ae6af874e7303ce53299ccc041c7bc308d82a5698f3"
      "a8d0c38271ae35f8e9dbfbb694b5c803d89f7ae435de236d525f54759b65e372fcd68ef20fa7111f9e4aff73");
  crypto::Bytes with_zero = n;
  with_zero.insert(with_zero.begin(), 0);
  // A 1 followed by 256 zero bytes is 2^2048. It is not a multiple of N, so this case is refused
  // for its width, while N behind a zero byte has the same length but is refused for its value.
  crypto::Bytes wide(257, 0);
  wide[0] = 1;
  const struct {
    const char* name;
    crypto::Bytes b;
  } cases[] = {
      {"empty", {}},
      {"zero", crypto::Bytes(256, 0)},
      {"N", n},
      {"N with a leading zero byte", with_zero},
      {"257 significant bytes", wide},
  };
  // One client takes all the bad values in turn, and each must give the same kind and message. It
  // must still accept a legal B afterwards, as the last check shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      client.process_reply(text(v.user), key.view(), unhex(v.salt), c.b);
      ADD_FAILURE() << "accepted";
    } catch (const srp::SrpError& e) {
      EXPECT_EQ(e.kind(), srp::SrpErrorKind::IllegalParameter);
      EXPECT_STREQ(e.what(), "illegal_parameter: bad 'b_pub' value");
    }
  }
  // N + 1 is 1 modulo N: unusual but legal.
  crypto::Bytes n_plus_one = n;
  // The last byte of N is 0x73, so adding one gives 0x74 with no carry into the bytes before it.
  n_plus_one.back() += 1;
  EXPECT_NO_THROW(client.process_reply(text(v.user), key.view(), unhex(v.salt), n_plus_one));
}

TEST(Srp, ServerProofMustMatchExactly) {
  const auto& v = vectors::kExchanges[0];
  srp::SrpClient client(unhex(v.a));
  // The temporary password key lives only until the end of this statement, so the verifier must
  // not depend on its view in the checks below.
  auto verifier = client.process_reply(text(v.user), password_key(v).view(), unhex(v.salt), unhex(v.B));
  const auto m2 = unhex(v.M2);
  auto flipped = m2;
  // Changes the last of the 32 bytes, so a comparison that stops early would miss it.
  flipped[31] ^= 1;
  auto longer = m2;
  longer.push_back(0);
  const struct {
    const char* name;
    crypto::Bytes proof;
  } cases[] = {
      {"31 bytes (a prefix)", crypto::Bytes(m2.begin(), m2.end() - 1)},
      {"33 bytes (a correct prefix and one more)", longer},
      {"last bit flipped", flipped},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      verifier.verify_server(c.proof);
      ADD_FAILURE() << "accepted";
    } catch (const srp::SrpError& e) {
      EXPECT_EQ(e.kind(), srp::SrpErrorKind::BadRecordMac);
      EXPECT_STREQ(e.what(), "bad_record_mac: incorrect 'server' proof");
    }
  }
}

TEST(Srp, FreshPrivateValuesDiffer) {
  srp::SrpClient one, two;
  EXPECT_NE(one.public_value(), two.public_value());
  // A is sent without leading zeros, so its length varies and an exact 256 would fail now and
  // then. 200 is a bound a random value practically never falls below.
  EXPECT_GE(one.public_value().size(), 200u);
}

TEST(Kdf, HmacAndPbkdf2KnownAnswers) {
  // RFC 4231 test case 2, and the app-token checksum of the vectors.
  EXPECT_EQ(hex(crypto::hmac_sha256(text("Jefe"), text("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The message is the three strings joined with no separator, so their order and exact spelling
  // all count.
  EXPECT_EQ(hex(crypto::hmac_sha256(unhex(vectors::kSessionKey),
                                    text(std::string("apptokens") + std::string(vectors::kAdsid) +
                                         std::string(vectors::kAppName)))),
            vectors::kChecksum);
  // Both spans are empty with a null data pointer, and the call must still give the HMAC of an
  // empty message under an empty key.
  EXPECT_EQ(hex(crypto::hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // RFC 7914 section 11 (PBKDF2-HMAC-SHA256, "passwd"/"salt", 1 iteration).
  EXPECT_EQ(hex(crypto::pbkdf2_hmac_sha256(text("passwd"), text("salt"), 1, 16).view()), "554dd37fe6a9693b2cee02541a3cf978");
  EXPECT_THROW(crypto::pbkdf2_hmac_sha256(text("passwd"), text("salt"), 0, 32), crypto::CryptoError);
  // 0x80000000 is one more than a signed 32-bit int can hold. It must be refused, not wrapped to a
  // negative count.
  EXPECT_THROW(crypto::pbkdf2_hmac_sha256(text("passwd"), text("salt"), 0x80000000u, 32), crypto::CryptoError);
}

TEST(Gcm, SixteenByteNonceKnownAnswersAndTampering) {
  const auto key = unhex(vectors::kSessionKey);
  const auto nonce = unhex(vectors::kNonce);
  const auto aad = text("XYZ");
  EXPECT_EQ(hex(crypto::aes_256_gcm_encrypt(key, nonce, aad, text(vectors::kTokenPlain))), vectors::kTokenSealed);
  // An empty plaintext still yields an authenticated result, which must open again to an empty
  // value and not be taken for an error.
  EXPECT_EQ(hex(crypto::aes_256_gcm_encrypt(key, nonce, aad, {})), vectors::kEmptySealed);
  auto opened = crypto::aes_256_gcm_decrypt(key, nonce, aad, unhex(vectors::kTokenSealed));
  EXPECT_EQ(opened.text(), vectors::kTokenPlain);
  EXPECT_TRUE(crypto::aes_256_gcm_decrypt(key, nonce, aad, unhex(vectors::kEmptySealed)).empty());

  const auto sealed = unhex(vectors::kTokenSealed);
  // Each round starts from an intact copy and flips one bit, so every byte of the sealed message
  // is shown to be authenticated by itself.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto damaged = sealed;
    damaged[i] ^= 0x80;
    EXPECT_THROW(crypto::aes_256_gcm_decrypt(key, nonce, aad, damaged), crypto::CryptoError) << "byte " << i;
  }
  auto other_nonce = nonce;
  other_nonce[15] ^= 1;
  EXPECT_THROW(crypto::aes_256_gcm_decrypt(key, other_nonce, aad, sealed), crypto::CryptoError);
  EXPECT_THROW(crypto::aes_256_gcm_decrypt(key, nonce, text("XYW"), sealed), crypto::CryptoError);
  // Fifteen bytes cannot hold even the 16-byte tag, so this must fail before any length is
  // computed by subtracting the tag.
  EXPECT_THROW(crypto::aes_256_gcm_decrypt(key, nonce, aad, crypto::Bytes(15)), crypto::CryptoError);
  // AES-256 needs a 32-byte key; a 16-byte one must be refused, not read past its end.
  EXPECT_THROW(crypto::aes_256_gcm_decrypt(crypto::Bytes(16), nonce, aad, sealed), crypto::CryptoError);
}

TEST(Cbc, KnownAnswerAndPaddingRules) {
  // The server-provided data of the vectors, under the key and IV derived from K.
  const auto k = unhex(vectors::kExchanges[0].K);
  const auto key = crypto::hmac_sha256(k, text("jjgke qseb yth:"));
  const auto iv_full = crypto::hmac_sha256(k, text("extra data iv:"));
  // CBC takes a 16-byte IV, so only the first half of the HMAC is used. The span points into
  // iv_full, which has to outlive it.
  const std::span<const std::uint8_t> iv(iv_full.data(), 16);
  auto plain = crypto::aes_cbc_decrypt(key, iv, unhex(vectors::kSpdCipher));
  EXPECT_EQ(plain.text(), vectors::kSpdPlain);
  EXPECT_EQ(hex(crypto::aes_cbc_encrypt(key, iv, text(vectors::kSpdPlain))), vectors::kSpdCipher);

  // One block whose decryption is `last16`: the first block of its padded encryption.
  auto block_decrypting_to = [&](crypto::Bytes last16) {
    // Sixteen input bytes fill a block, so the encryption appends a second block of pure padding.
    // Cutting that off leaves a block whose own last bytes are read as the padding.
    auto c = crypto::aes_cbc_encrypt(key, iv, last16);
    return crypto::Bytes(c.begin(), c.begin() + 16);
  };
  auto ending = [](std::initializer_list<std::uint8_t> tail) {
    // The filler 'p' is 112, outside the valid padding counts 1 to 16, so it can never extend the
    // tail under test.
    crypto::Bytes b(16, 'p');
    std::copy(tail.begin(), tail.end(), b.end() - tail.size());
    return b;
  };
  // The last plaintext byte gives the padding count, and that many bytes must all equal it. Ending
  // in 2, 2 leaves 16 - 2 = 14 bytes, and sixteen 16s leave none. 0 and 17 are out of range, and
  // 3, 2 fails because the count is 2 but the byte before is 3. An empty ciphertext is refused
  // too, since padded data has at least one block.
  const struct {
    const char* name;
    crypto::Bytes ciphertext;
    const char* error;  // or the plaintext length
    std::size_t plain_size;
  } cases[] = {
      {"sixteen bytes of 16", block_decrypting_to(crypto::Bytes(16, 16)), nullptr, 0},
      {"two bytes of 2", block_decrypting_to(ending({2, 2})), nullptr, 14},
      {"last byte 0", block_decrypting_to(ending({0})), "bad padding", 0},
      {"last byte 17", block_decrypting_to(ending({17})), "bad padding", 0},
      {"2 after a 3", block_decrypting_to(ending({3, 2})), "bad padding", 0},
      {"empty", {}, "ciphertext is not a whole number of blocks", 0},
      {"15 bytes", crypto::Bytes(15), "ciphertext is not a whole number of blocks", 0},
      {"17 bytes", crypto::Bytes(17), "ciphertext is not a whole number of blocks", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      EXPECT_EQ(crypto::aes_cbc_decrypt(key, iv, c.ciphertext).size(), c.plain_size);
      continue;
    }
    try {
      crypto::aes_cbc_decrypt(key, iv, c.ciphertext);
      ADD_FAILURE() << "accepted";
    } catch (const crypto::CryptoError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Checks the fake server against the same fixed vectors first, then lets it talk to the real
// client with fresh values. Without the first half, a mistake shared by client and fake would go
// unnoticed.
TEST(FakeSrpServer, AgreesWithTheVectorsAndWithTheClient) {
  for (const auto& v : vectors::kExchanges) {
    SCOPED_TRACE(std::string(v.name));
    auto account = fakes::SrpAccount::make(std::string(v.user), v.password, std::string(v.protocol), unhex(v.salt),
                                           v.iterations);
    EXPECT_EQ(hex(account.verifier), v.verifier);
    fakes::SrpServerSession server(account, unhex(v.b));
    // Asks for padding only where the vector's B is 512 hex digits, or 256 bytes, and starts with
    // a zero byte. The same bytes go on to verify_client, because the proof covers B as sent.
    const auto b_sent = server.public_value(/*padded=*/v.B.size() == 512 && v.B.substr(0, 2) == "00");
    EXPECT_EQ(hex(b_sent), v.B);
    auto m2 = server.verify_client(unhex(v.A), unhex(v.M1), b_sent);
    ASSERT_TRUE(m2);
    EXPECT_EQ(hex(*m2), v.M2);
    EXPECT_EQ(hex(server.key()), v.K);

    // A fresh client against a fresh server draw: both ends reach the same key.
    srp::SrpClient client;
    fakes::SrpServerSession fresh(account);
    auto verifier = client.process_reply(text(v.user), password_key(v).view(), unhex(v.salt), fresh.public_value());
    // A copy of its own, since one byte is altered further down.
    const crypto::Bytes proof(verifier.proof().begin(), verifier.proof().end());
    auto fresh_m2 = fresh.verify_client(client.public_value(), proof);
    ASSERT_TRUE(fresh_m2);
    EXPECT_NO_THROW(verifier.verify_server(*fresh_m2));
    EXPECT_EQ(hex(verifier.key()), hex(fresh.key()));
    auto wrong = proof;
    wrong[0] ^= 1;
    // The session has already accepted the right proof, and must still refuse one with a single
    // bit changed.
    EXPECT_FALSE(fresh.verify_client(client.public_value(), wrong));
  }
}
