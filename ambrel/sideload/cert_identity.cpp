#include "ambrel/sideload/cert_identity.hpp"

#include <openssl/pkcs12.h>

#include <algorithm>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "ambrel/report.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/log/log.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace ambrel::sideload {

namespace crypto = platform::crypto;

namespace {

constexpr const char* kTarget = "ambrel::sideload::cert_identity";
constexpr const char* kFriendlyName = "ambrel";
constexpr int kSaltLength = 32;
constexpr int kIterations = 10000;
constexpr std::size_t kLocalKeyIdLength = 8;

using Pkcs12Ptr = std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>>;
using SafeBagPtr = std::unique_ptr<PKCS12_SAFEBAG, crypto::Deleter<PKCS12_SAFEBAG_free>>;

struct BagStackFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const noexcept { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
struct SafeStackFree {
  void operator()(STACK_OF(PKCS7) * safes) const noexcept { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
using BagStack = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree>;
using SafeStack = std::unique_ptr<STACK_OF(PKCS7), SafeStackFree>;

void name_bag(PKCS12_SAFEBAG* bag, std::span<const std::uint8_t> key_id) {
  if (!PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(key_id.data()), static_cast<int>(key_id.size())) ||
      !PKCS12_add_friendlyname_asc(bag, kFriendlyName, -1)) {
    crypto::throw_last_error("naming a bag");
  }
}

// One unencrypted safe holding `bag`, appended to `safes`.
void add_safe(STACK_OF(PKCS7) * safes, SafeBagPtr bag) {
  BagStack bags(sk_PKCS12_SAFEBAG_new_null());
  if (!bags || !sk_PKCS12_SAFEBAG_push(bags.get(), bag.get())) crypto::throw_last_error("collecting bags");
  bag.release();
  PKCS7* safe = PKCS12_pack_p7data(bags.get());
  if (!safe) crypto::throw_last_error("packing a safe");
  if (!sk_PKCS7_push(safes, safe)) {
    PKCS7_free(safe);
    crypto::throw_last_error("collecting safes");
  }
}

// OpenSSL's PKCS12_create cannot be told the salt length, so the bags are built here.
crypto::Bytes write_archive(X509* certificate, const PKCS8_PRIV_KEY_INFO* key, std::span<const std::uint8_t> key_id,
                            const std::string& password) {
  const int password_length = static_cast<int>(password.size());
  SafeBagPtr key_bag(PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(NID_aes_256_cbc, password.c_str(), password_length,
                                                            nullptr, kSaltLength, kIterations,
                                                            const_cast<PKCS8_PRIV_KEY_INFO*>(key), nullptr, nullptr));
  if (!key_bag) crypto::throw_last_error("encrypting the private key");
  SafeBagPtr cert_bag(PKCS12_SAFEBAG_create_cert(certificate));
  if (!cert_bag) crypto::throw_last_error("making the certificate bag");
  name_bag(key_bag.get(), key_id);
  name_bag(cert_bag.get(), key_id);

  SafeStack safes(sk_PKCS7_new_null());
  if (!safes) crypto::throw_last_error("collecting safes");
  add_safe(safes.get(), std::move(cert_bag));
  add_safe(safes.get(), std::move(key_bag));
  Pkcs12Ptr archive(PKCS12_add_safes(safes.get(), 0));
  if (!archive) crypto::throw_last_error("assembling the archive");
  if (PKCS12_set_mac(archive.get(), password.c_str(), password_length, nullptr, kSaltLength, kIterations,
                     crypto::sha256_md()) != 1) {
    crypto::throw_last_error("computing the MAC");
  }
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(archive.get(), &der);
  if (length <= 0) crypto::throw_last_error("encoding the archive");
  crypto::Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// The password as OpenSSL takes it, wiped when done.
struct PasswordCopy {
  std::string text;
  explicit PasswordCopy(std::string_view password) : text(password) {}
  ~PasswordCopy() { crypto::cleanse(text); }
};

}  // namespace

crypto::Bytes CertificateIdentity::to_pkcs12(std::string_view password) const {
  crypto::SecretBytes key_der;
  try {
    crypto::Bytes first = private_key.to_pkcs8_der();
    key_der = crypto::SecretBytes(first);
    crypto::cleanse(first);
  } catch (...) {
    throw Report::current();
  }
  const crypto::Bytes& cert_der = certificate.der();

  const unsigned char* cursor = cert_der.data();
  crypto::X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(cert_der.size())));
  if (!x509) fail(fmt::format("Failed to parse certificate: {}", crypto::take_error_text()));

  const crypto::Sha1Digest digest = crypto::sha1(key_der.view());
  const std::span<const std::uint8_t> key_id(digest.data(), kLocalKeyIdLength);

  cursor = key_der.data();
  crypto::Pkcs8InfoPtr key(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(key_der.size())));
  if (!key) fail(crypto::CryptoError(fmt::format("reading the private key: {}", crypto::take_error_text())));

  const PasswordCopy pass(password);
  try {
    return write_archive(x509.get(), key.get(), key_id, pass.text);
  } catch (const crypto::CryptoError& e) {
    LOG_ERROR(kTarget, "Failed to write PKCS#12 archive {}",
              pkcs12_failure_fields(certificate, key_der.size(), password).to_string());
    fail(fmt::format("Failed to write PKCS#12 archive: {}", e.what()));
  }
}

std::string certificate_serial_hex(const CertificateIdentity& identity) {
  const std::string hex = platform::to_hex(identity.certificate.serial_bytes(), platform::HexCase::Upper);
  return hex.substr(std::min(hex.find_first_not_of('0'), hex.size()));
}

Pkcs12FailureFields pkcs12_failure_fields(const crypto::Certificate& certificate, std::size_t key_der_len,
                                          std::string_view password) {
  Pkcs12FailureFields f;
  f.cert_subject = crypto::name_unicode_text(X509_get_subject_name(certificate.native()));
  f.cert_issuer = crypto::name_unicode_text(X509_get_issuer_name(certificate.native()));
  for (const char32_t c : platform::text::utf8_code_points(f.cert_subject)) {
    if (!f.cert_subject_codepoints.empty()) f.cert_subject_codepoints += ' ';
    f.cert_subject_codepoints += fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
    if (c > 0xFFFF) f.has_non_bmp_subject_chars = true;
  }
  f.cert_der_len = certificate.der().size();
  f.key_der_len = key_der_len;
  std::u32string points = platform::text::utf8_code_points(password);
  f.password_char_len = points.size();
  crypto::cleanse(points);
  return f;
}

std::string Pkcs12FailureFields::to_string() const {
  return fmt::format(
      "cert_subject={} cert_issuer={} cert_subject_codepoints={} has_non_bmp_subject_chars={} cert_der_len={} "
      "key_der_len={} password_char_len={}",
      platform::text::debug_quote(cert_subject), platform::text::debug_quote(cert_issuer),
      platform::text::debug_quote(cert_subject_codepoints), has_non_bmp_subject_chars, cert_der_len, key_der_len,
      password_char_len);
}

}  // namespace ambrel::sideload
