/*
 * Computes the server's half of an SRP-6a exchange with OpenSSL big numbers. Making an account
 * stretches the password into x and keeps just the verifier v = g^x. A session combines v with its
 * private b to derive B, then checks the client's proof by reaching the same shared secret from
 * its own side. Groups are rebuilt per operation, so a session's one changing state is the key
 * stored after a good proof.
 */
#include "tests/fakes/fake_srp.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace fakes {

namespace {

// RFC 5054 appendix A, 2048-bit group.
const char* const kN =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B03310D"
    "CD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF74"
    "7359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D"
    "5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";
constexpr int kLen = 256;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Treats 0 as failure. A call that reports failure with a negative number has to be compared
// first, as bytes() does, or -1 would pass.
void ok(int r) {
  if (!r) throw std::runtime_error("fake SRP: OpenSSL failure");
}

Bn bn() { return Bn(BN_new()); }
Bn bn(const SrpBytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bn bn_n() {
  BIGNUM* n = nullptr;
  ok(BN_hex2bn(&n, kN));
  return Bn(n);
}
Bn bn_word(unsigned long w) {
  Bn b = bn();
  ok(BN_set_word(b.get(), w));
  return b;
}

// With pad 0 the number takes its minimal length: 2 is one byte, and zero is empty. With pad 256
// the same 2 becomes 255 zero bytes and then 02; a number too wide for the pad throws.
SrpBytes bytes(const BIGNUM* b, int pad = 0) {
  SrpBytes out(static_cast<std::size_t>(pad ? pad : BN_num_bytes(b)));
  ok(BN_bn2binpad(b, out.data(), static_cast<int>(out.size())) >= 0);
  return out;
}

// Joins the parts with no separators or lengths, so their order and padding decide the digest.
SrpBytes sha256(std::initializer_list<SrpBytes> parts) {
  SrpBytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  SrpBytes out(32);
  ok(EVP_Digest(all.data(), all.size(), out.data(), nullptr, EVP_sha256(), nullptr));
  return out;
}

SrpBytes text(std::string_view s) { return SrpBytes(s.begin(), s.end()); }

// Members initialise in declaration order, and k = H(N | padded g) needs n and g first.
struct Group {
  Bn n = bn_n();
  Bn g = bn_word(2);
  std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};
  Bn k = bn(sha256({bytes(n.get()), bytes(g.get(), kLen)}));

  Bn exp(const BIGNUM* base, const BIGNUM* e) {
    Bn r = bn();
    ok(BN_mod_exp(r.get(), base, e, n.get(), ctx.get()));
    return r;
  }
  Bn public_b(const SrpBytes& v, const SrpBytes& b) {
    Bn kv = bn(), r = bn();
    ok(BN_mod_mul(kv.get(), k.get(), bn(v).get(), n.get(), ctx.get()));
    ok(BN_mod_add(r.get(), kv.get(), exp(g.get(), bn(b).get()).get(), n.get(), ctx.get()));
    return r;
  }
};

}  // namespace

SrpAccount SrpAccount::make(std::string user, std::string_view password, std::string protocol, SrpBytes salt,
                            std::uint32_t iterations) {
  SrpBytes p = sha256({text(password)});
  // This protocol feeds PBKDF2 the digest's 64 lowercase hex characters, not its 32 raw bytes;
  // byte 0x5e becomes "5e". Any other protocol name takes the raw bytes.
  if (protocol == "s2k_fo") {
    static const char digits[] = "0123456789abcdef";
    SrpBytes hex;
    for (auto c : p) {
      hex.push_back(static_cast<std::uint8_t>(digits[c >> 4]));
      hex.push_back(static_cast<std::uint8_t>(digits[c & 15]));
    }
    p = hex;
  }
  SrpBytes key(32);
  ok(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), salt.data(),
                       static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), 32, key.data()));
  // The user name is not part of x, so it does not affect the verifier. The salt is read here,
  // before the account takes it by move.
  SrpBytes x = sha256({salt, sha256({text(":"), key})});
  Group grp;
  SrpAccount account{std::move(user), std::move(protocol), std::move(salt), iterations, {}};
  account.verifier = bytes(grp.exp(grp.g.get(), bn(x).get()).get());
  return account;
}

SrpServerSession::SrpServerSession(SrpAccount account, std::optional<SrpBytes> b_private)
    : account_(std::move(account)), b_(b_private ? std::move(*b_private) : SrpBytes(32)) {
  // The optional still counts as set after its value was moved out, so a given b is not
  // overwritten.
  if (!b_private) ok(RAND_bytes(b_.data(), static_cast<int>(b_.size())));
}

SrpBytes SrpServerSession::public_value(bool padded) const {
  Group grp;
  return bytes(grp.public_b(account_.verifier, b_).get(), padded ? kLen : 0);
}

std::optional<SrpBytes> SrpServerSession::verify_client(const SrpBytes& a_pub, const SrpBytes& m1,
                                                        const SrpBytes& b_sent) {
  Group grp;
  Bn a = bn(a_pub), a_mod = bn();
  ok(BN_nnmod(a_mod.get(), a.get(), grp.n.get(), grp.ctx.get()));
  // If A is 0 mod N, S is 0 whatever the password, so the proof would show nothing. More than 256
  // bytes is refused because A is padded to that width below.
  if (BN_is_zero(a_mod.get()) || a_pub.size() > static_cast<std::size_t>(kLen)) return std::nullopt;
  Bn b_num = grp.public_b(account_.verifier, b_);
  // Both values are padded for u, whereas the proof below hashes A and B exactly as they were
  // sent. If B has a leading zero byte, its two forms differ.
  Bn u = bn(sha256({bytes(a.get(), kLen), bytes(b_num.get(), kLen)}));
  // S = (A * v^u)^b mod N
  Bn vu = grp.exp(bn(account_.verifier).get(), u.get()), base = bn();
  ok(BN_mod_mul(base.get(), a.get(), vu.get(), grp.n.get(), grp.ctx.get()));
  SrpBytes k = sha256({bytes(grp.exp(base.get(), bn(b_).get()).get())});
  SrpBytes hn = sha256({bytes(grp.n.get())}), hg = sha256({bytes(grp.g.get(), kLen)});
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  SrpBytes expected = sha256({hn, sha256({text(account_.user)}), account_.salt, a_pub, b_sent, k});
  // The size test comes first because the comparison reads m1.size() bytes from both buffers. A
  // failed proof leaves an earlier key in place.
  if (m1.size() != expected.size() || CRYPTO_memcmp(m1.data(), expected.data(), m1.size()) != 0) return std::nullopt;
  key_ = k;
  return sha256({a_pub, m1, k});
}

}  // namespace fakes
