/*
 * `SrpClient` fixes the private value and computes A when it is constructed; `process_reply` then
 * takes the server's salt and B and derives the shared secret, the session key and both proofs in
 * one pass. The result is an `SrpClientVerifier`: the caller sends its proof, and should trust its
 * key only after `verify_server` has accepted the server's answer. Numbers are hashed as bytes, so
 * whether a value is padded, minimal or exactly as received decides whether both sides agree. The
 * group constants are built once and shared read-only by all clients.
 */
#include "platform/crypto/srp.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/crypto/bignum.hpp"
#include "platform/error/kinds.hpp"

namespace platform::crypto::srp {

namespace {

// Size of N, and so of every padded value: 512 hex digits make 256 bytes.
constexpr std::size_t kPrimeBytes = 256;
constexpr std::size_t kPrivateBytes = 32;

// The 2048-bit prime of RFC 5054, appendix A; the generator is 2.
constexpr std::string_view kPrimeHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED"
    "8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3"
    "661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA7"
    "1D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE5329"
    "9CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73";

// A value that enters modular exponentiation as a secret exponent.
void mark_secret(BIGNUM* b) { BN_set_flags(b, BN_FLG_CONSTTIME); }

const BIGNUM* prime() {
  // Built on the first call, and the language makes that safe across threads. If the lambda
  // throws, nothing is stored and the next call tries again.
  static const BIGNUM* n = [] {
    BIGNUM* p = nullptr;
    if (!BN_hex2bn(&p, std::string(kPrimeHex).c_str())) throw_last_error("SRP group prime");
    return p;  // kept for the life of the process
  }();
  return n;
}

const BIGNUM* generator() {
  static const BIGNUM* g = [] {
    BIGNUM* b = BN_new();
    if (!b || !BN_set_word(b, 2)) throw_last_error("SRP group generator");
    return b;
  }();
  return g;
}

// Left-pads with zeros to the size of N: the generator 2 becomes 255 zero bytes and then 0x02.
// Hashing the bare byte would give another k and another proof.
Bytes padded(const BIGNUM* b) { return bignum_to_bytes(b, kPrimeBytes); }

// H over the concatenation of `parts`.
Sha256Digest hash(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Hasher h = Hasher::sha256();
  for (auto part : parts) h.update(part);
  // Some inputs are secret (x, S), so the heap buffer with the digest is wiped here. The returned
  // array is not; callers wrap it in a `Secret` where that matters.
  const Secret<Bytes> d(h.finish());
  Sha256Digest out;
  std::copy(d.get().begin(), d.get().end(), out.begin());
  return out;
}

void check(int ok, const char* what) {
  if (!ok) throw_last_error(what);
}

// "{}" is the parameter the failure names.
constexpr std::array<platform::error::KindRow<SrpErrorKind>, 2> srp_error_table{{
    {SrpErrorKind::IllegalParameter, "IllegalParameter", "illegal_parameter: bad '{}' value"},
    {SrpErrorKind::BadRecordMac, "BadRecordMac", "bad_record_mac: incorrect '{}' proof"},
}};
static_assert(platform::error::rows_in_order(srp_error_table));

std::string srp_error_text(SrpErrorKind kind, const std::string& parameter) {
  return fmt::format(fmt::runtime(platform::error::row_of(srp_error_table, kind).text), parameter);
}

}  // namespace

// The base class is initialised first, so the text is made from `parameter` before it is moved
// away.
SrpError::SrpError(SrpErrorKind kind, std::string parameter)
    : CryptoError(srp_error_text(kind, parameter)), kind_(kind), parameter_(std::move(parameter)) {}

void SrpClientVerifier::verify_server(std::span<const std::uint8_t> server_proof) const {
  // The length is public; only the bytes of a proof of the right length are compared.
  if (server_proof.size() != m2_.size() || CRYPTO_memcmp(server_proof.data(), m2_.data(), m2_.size()) != 0) {
    throw SrpError(SrpErrorKind::BadRecordMac, "server");
  }
}

SrpClient::SrpClient() : a_(kPrivateBytes) {
  random_bytes(a_.span());
  compute_public_value();
}

SrpClient::SrpClient(std::span<const std::uint8_t> private_value) : a_(private_value) { compute_public_value(); }

void SrpClient::compute_public_value() {
  auto ctx = new_bn_ctx();
  SecretBignumPtr a = secret_bignum_from_bytes(a_.view());
  mark_secret(a.get());
  SecretBignumPtr pub = new_secret_bignum();
  check(BN_mod_exp(pub.get(), generator(), a.get(), prime(), ctx.get()), "SRP public value");
  // Minimal form, without leading zeros. Both proofs hash exactly these bytes, so what is sent to
  // the server must be the same ones.
  a_pub_ = bignum_to_bytes(pub.get());
}

SrpClientVerifier SrpClient::process_reply(std::span<const std::uint8_t> username,
                                           std::span<const std::uint8_t> password_key,
                                           std::span<const std::uint8_t> salt,
                                           std::span<const std::uint8_t> b_pub) const {
  auto ctx = new_bn_ctx();
  const BIGNUM* n = prime();
  const BIGNUM* g = generator();

  // B must fit PAD(B) and must not be 0 mod N (which would make S independent of the
  // password).
  const auto significant = std::find_if(b_pub.begin(), b_pub.end(), [](std::uint8_t c) { return c != 0; });
  // Leading zeros don't count: 257 bytes starting with one 0x00 pass, 257 starting with 0x01 are
  // refused. `padded` below could not fit a larger value into 256 bytes.
  if (static_cast<std::size_t>(b_pub.end() - significant) > kPrimeBytes) {
    throw SrpError(SrpErrorKind::IllegalParameter, "b_pub");
  }
  SecretBignumPtr b = secret_bignum_from_bytes({significant, b_pub.end()});
  SecretBignumPtr b_mod = new_secret_bignum();
  check(BN_nnmod(b_mod.get(), b.get(), n, ctx.get()), "SRP B mod N");
  // Testing the remainder catches B = N as well as B = 0.
  if (BN_is_zero(b_mod.get())) throw SrpError(SrpErrorKind::IllegalParameter, "b_pub");

  SecretBignumPtr a = secret_bignum_from_bytes(a_.view());
  mark_secret(a.get());
  SecretBignumPtr a_pub = secret_bignum_from_bytes(a_pub_);
  auto pad_g = padded(g);
  auto n_bytes = bignum_to_bytes(n);

  // The temporary byte vectors live until the end of the full expression, so the spans in the list
  // stay valid while `hash` runs.
  const Sha256Digest u_hash = hash({padded(a_pub.get()), padded(b.get())});
  const Sha256Digest k_hash = hash({n_bytes, pad_g});

  static constexpr std::uint8_t colon[] = {':'};
  // x = H(salt | H(":" | P)). The user name is left out here and enters only M1.
  const Secret<Sha256Digest> inner(hash({colon, password_key}));
  const Secret<Sha256Digest> x_hash(hash({salt, inner.get()}));
  SecretBignumPtr x = secret_bignum_from_bytes(x_hash.get());
  mark_secret(x.get());
  SecretBignumPtr u = secret_bignum_from_bytes(u_hash);
  SecretBignumPtr k = secret_bignum_from_bytes(k_hash);

  // S = (B - k*g^x)^(a + u*x) mod N
  SecretBignumPtr v = new_secret_bignum(), kv = new_secret_bignum(), base = new_secret_bignum(), ux = new_secret_bignum(), exponent = new_secret_bignum(), s = new_secret_bignum();
  check(BN_mod_exp(v.get(), g, x.get(), n, ctx.get()), "SRP verifier");
  check(BN_mod_mul(kv.get(), k.get(), v.get(), n, ctx.get()), "SRP k*v");
  // The modular subtraction wraps into 0..N-1 when B is smaller than k*v: with N = 23, B = 3 and
  // k*v = 10 the base is 16, not -7.
  check(BN_mod_sub(base.get(), b_mod.get(), kv.get(), n, ctx.get()), "SRP B - k*v");
  check(BN_mul(ux.get(), u.get(), x.get(), ctx.get()), "SRP u*x");
  // The exponent is a plain integer sum. Reducing it modulo N would change S, because exponents
  // repeat with the order of the group, not with N.
  check(BN_add(exponent.get(), a.get(), ux.get()), "SRP a + u*x");
  // The flag belongs to each BIGNUM and has to be set on the sum itself before it is used as an
  // exponent.
  mark_secret(exponent.get());
  check(BN_mod_exp(s.get(), base.get(), exponent.get(), n, ctx.get()), "SRP premaster secret");

  const Secret<Bytes> s_bytes(bignum_to_bytes(s.get()));
  const Secret<Sha256Digest> k_digest(hash({s_bytes.get()}));
  SecretString key{std::span<const std::uint8_t>(k_digest.get())};

  Sha256Digest hn_xor_hg = hash({n_bytes});
  const Sha256Digest hg = hash({pad_g});
  for (std::size_t i = 0; i < hn_xor_hg.size(); ++i) hn_xor_hg[i] ^= hg[i];
  // `b_pub` goes in as received, leading zeros included, although u used its padded form. The
  // server must hash the same bytes in the same order.
  const Sha256Digest m1 = hash({hn_xor_hg, hash({username}), salt, a_pub_, b_pub, key.view()});
  // M2 covers M1 and K, so only a peer that derived the same key can produce it.
  const Sha256Digest m2 = hash({a_pub_, m1, key.view()});
  return SrpClientVerifier(m1, m2, std::move(key));
}

}  // namespace platform::crypto::srp
