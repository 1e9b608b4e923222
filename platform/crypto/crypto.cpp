/*
 * Wraps OpenSSL calls so that results come back as owned objects or byte vectors and failures
 * become CryptoError. Failing calls mostly end in throw_last_error, which drains the thread's
 * error queue into the message. Text output such as PEM and names is written into a memory BIO and
 * then copied out, while DER output goes through one encoding template. Certificates and keys hold
 * their OpenSSL object in a shared_ptr, so copies share one object and the last one frees it.
 * Digest algorithms are fetched once per process and shared by all threads.
 */
#include "platform/crypto/crypto.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>

namespace platform::crypto {

std::string take_error_text() {
  std::vector<std::string> entries;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the loop
  // leaves nothing behind for a later failure to pick up.
  while (unsigned long e = ERR_get_error()) {
    const char* lib = ERR_lib_error_string(e);
    const char* reason = ERR_reason_error_string(e);
    std::string entry = lib ? std::string(lib) + ": " : std::string();
    if (reason) {
      entry += reason;
    } else {
      // Codes with no registered reason text fall back to OpenSSL's generic rendering, cut to fit
      // the buffer.
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      entry += buf;
    }
    // Decoders that try several formats repeat the same entries; keep each once.
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
  }
  if (entries.empty()) return "unknown OpenSSL error";
  std::string text = entries.front();
  // Two distinct entries "a" and "b" give "a; b".
  for (std::size_t i = 1; i < entries.size(); ++i) text += "; " + entries[i];
  return text;
}

void throw_last_error(std::string_view what) {
  throw CryptoError(std::string(what) + ": " + take_error_text());
}

int checked_int(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw CryptoError("input too large for OpenSSL");
  return static_cast<int>(n);
}

namespace {

// Works with the i2d family of functions, which share one calling convention: object in, buffer
// pointer in and out, length returned.
template <typename T, typename Encode>
Bytes encode_der(const T* object, Encode encode, std::string_view what) {
  // Must start as null: the encoder then allocates the buffer itself and leaves the pointer at its
  // start. With a non-null pointer it would write there and advance it. The buffer belongs to this
  // function, so it is copied and then freed.
  unsigned char* out = nullptr;
  int len = encode(object, &out);
  if (len < 0) throw_last_error(what);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// The deleter is given explicitly because X509 is an opaque type that plain delete cannot free.
// The shared_ptr takes over the caller's reference.
std::shared_ptr<X509> share(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }

}  // namespace

BioPtr memory_bio(std::span<const std::uint8_t> bytes) {
  BioPtr bio(BIO_new_mem_buf(bytes.data(), checked_int(bytes.size())));
  if (!bio) throw_last_error("BIO_new_mem_buf");
  return bio;
}

BioPtr memory_bio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) throw_last_error("BIO_new");
  return bio;
}

// The pointer obtained here refers to memory inside the BIO, so the bytes are copied before the
// BIO can be freed. A BIO with nothing written yields an empty vector.
Bytes bio_contents(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0) return {};
  return Bytes(data, data + len);
}

namespace {

const EVP_MD* fetch_md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw_last_error(std::string("fetching ") + name);
  return md;  // kept for the life of the process
}

}  // namespace

const EVP_MD* sha1_md() {
  // Initialised on the first call, with concurrent first calls waiting for one another. If the
  // fetch throws, the static stays unset and the next call tries again.
  static const EVP_MD* md = fetch_md("SHA1");
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetch_md("SHA256");
  return md;
}

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  Sha1Digest out;
  // The length output is null because the digest size is fixed by the algorithm and matches the
  // array.
  if (!EVP_Digest(data.data(), data.size(), out.data(), nullptr, sha1_md(), nullptr)) {
    throw_last_error("SHA-1");
  }
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out;
  if (!EVP_Digest(data.data(), data.size(), out.data(), nullptr, sha256_md(), nullptr)) {
    throw_last_error("SHA-256");
  }
  return out;
}

// Keeps the md pointer without owning it, so the algorithm must outlive the hasher; digest() needs
// it to start over.
Hasher::Hasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || !EVP_DigestInit_ex(ctx_.get(), md, nullptr)) throw_last_error("EVP_DigestInit_ex");
}

Hasher& Hasher::update(std::span<const std::uint8_t> data) {
  if (!EVP_DigestUpdate(ctx_.get(), data.data(), data.size())) throw_last_error("EVP_DigestUpdate");
  return *this;
}

// Ends the running digest. The buffer starts at OpenSSL's largest digest size and is cut to the
// real one, such as 32 bytes for SHA-256. Don't call update() after this, since it does not start
// the context again.
Bytes Hasher::finish() {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (!EVP_DigestFinal_ex(ctx_.get(), out.data(), &len)) throw_last_error("EVP_DigestFinal_ex");
  out.resize(len);
  return out;
}

void Hasher::digest(std::span<const std::uint8_t> data, std::uint8_t* out) {
  // Starting the context again discards whatever earlier update() calls fed in, so don't mix this
  // with an unfinished incremental digest.
  if (!EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) ||
      !EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) ||
      !EVP_DigestFinal_ex(ctx_.get(), out, nullptr)) {
    throw_last_error("digest");
  }
}

void random_bytes(std::span<std::uint8_t> out) {
  // An empty span may carry a null pointer, and there is nothing to fill.
  if (out.empty()) return;
  if (RAND_bytes(out.data(), checked_int(out.size())) != 1) throw_last_error("RAND_bytes");
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  random_bytes(out);
  return out;
}

// The encoding is computed once and kept, which makes der() and equality cheap. It reads cert_, so
// cert_ must stay declared before der_ in the class, as members are initialised in declaration
// order.
Certificate::Certificate(std::shared_ptr<X509> cert)
    : cert_(std::move(cert)), der_(encode_der(cert_.get(), i2d_X509, "encoding certificate")) {}

Certificate Certificate::from_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, checked_int(der.size()));
  if (!cert) throw_last_error("decoding certificate");
  // Ownership is taken before the trailing data check so that its throw still frees the
  // certificate. The decoder has moved p just past what it consumed; any byte after that point
  // means the input was more than one certificate.
  auto owned = share(cert);
  if (p != der.data() + der.size()) throw CryptoError("decoding certificate: trailing data");
  return Certificate(std::move(owned));
}

Certificate Certificate::from_pem(std::string_view pem) {
  auto bio = memory_bio(as_bytes(pem));
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) throw_last_error("reading PEM certificate");
  return Certificate(share(cert));
}

Certificate Certificate::from_handle(X509* cert) {
  // The extra reference is the one the shared_ptr gives back through X509_free, which leaves the
  // caller's own count unchanged.
  if (!X509_up_ref(cert)) throw_last_error("X509_up_ref");
  return Certificate(share(cert));
}

std::string Certificate::to_pem() const {
  auto bio = memory_bio();
  if (!PEM_write_bio_X509(bio.get(), cert_.get())) throw_last_error("writing PEM certificate");
  auto bytes = bio_contents(bio.get());
  return std::string(bytes.begin(), bytes.end());
}

Bytes Certificate::subject_der() const { return name_der(X509_get_subject_name(cert_.get())); }
Bytes Certificate::issuer_der() const { return name_der(X509_get_issuer_name(cert_.get())); }
std::string Certificate::subject_text() const { return name_text(X509_get_subject_name(cert_.get())); }
std::string Certificate::issuer_text() const { return name_text(X509_get_issuer_name(cert_.get())); }

// Encodes the serial as a DER INTEGER and drops the two header bytes. Serial 128 encodes as 02 02
// 00 80 and returns 00 80, where the leading zero keeps the number positive.
Bytes Certificate::serial_bytes() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert_.get());
  Bytes der = encode_der(serial, i2d_ASN1_INTEGER, "encoding serial number");
  // Strip the INTEGER tag and length: the serial is well below 128 bytes.
  if (der.size() < 3 || der[1] >= 0x80) throw CryptoError("unexpected serial number encoding");
  return Bytes(der.begin() + 2, der.end());
}

namespace {
std::string print_name(const X509_NAME* name, unsigned long flags) {
  auto bio = memory_bio();
  if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) throw_last_error("printing name");
  auto bytes = bio_contents(bio.get());
  return std::string(bytes.begin(), bytes.end());
}
}  // namespace

std::string name_text(const X509_NAME* name) { return print_name(name, XN_FLAG_RFC2253); }

std::string name_unicode_text(const X509_NAME* name) {
  // Clearing this one flag stops bytes with the top bit set from being escaped, while the other
  // RFC 2253 escapes stay in force.
  return print_name(name, XN_FLAG_RFC2253 & ~static_cast<unsigned long>(ASN1_STRFLGS_ESC_MSB));
}

Bytes name_der(const X509_NAME* name) {
  // Points into the name's own cached encoding, so it is copied and must not be freed.
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (!X509_NAME_get0_der(name, &der, &len)) throw_last_error("encoding name");
  return Bytes(der, der + len);
}

// Moves the single owner into a shared_ptr with the matching free function. A null handle is
// refused here, so the other methods can use key_ without checking.
PrivateKey::PrivateKey(EvpPkeyPtr key) : key_(key.release(), EVP_PKEY_free) {
  if (!key_) throw CryptoError("null private key");
}

PrivateKey PrivateKey::generate_rsa(unsigned bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  if (!key) throw_last_error("generating RSA key");
  return PrivateKey(EvpPkeyPtr(key));
}

PrivateKey PrivateKey::from_pem(std::string_view pem) {
  auto bio = memory_bio(as_bytes(pem));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) throw_last_error("reading PEM private key");
  return PrivateKey(EvpPkeyPtr(key));
}

Bytes PrivateKey::to_pkcs8_der() const {
  Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) throw_last_error("encoding PKCS#8 key");
  return encode_der(info.get(), i2d_PKCS8_PRIV_KEY_INFO, "encoding PKCS#8 key");
}

std::string PrivateKey::to_pkcs8_pem() const {
  auto bio = memory_bio();
  // The null cipher and passphrase arguments mean the PEM is written unencrypted.
  if (!PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    throw_last_error("writing PEM private key");
  }
  auto bytes = bio_contents(bio.get());
  return std::string(bytes.begin(), bytes.end());
}

bool PrivateKey::is_rsa() const { return EVP_PKEY_is_a(key_.get(), "RSA") == 1; }

Bytes PrivateKey::sign_sha256(std::span<const std::uint8_t> data) const {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // Set by the init call and owned by ctx, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) != 1) {
    throw_last_error("starting signature");
  }
  if (is_rsa() && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    throw_last_error("setting RSA padding");
  }
  size_t len = 0;
  // The first call has no output buffer and only reports the largest possible signature size. The
  // second call signs and stores the real length, which can be smaller for some key types such as
  // ECDSA, hence the final resize.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    throw_last_error("signing");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
    throw_last_error("signing");
  }
  sig.resize(len);
  return sig;
}


}  // namespace platform::crypto
