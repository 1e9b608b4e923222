/*
 * Makes X.509 certificates with OpenSSL from a request, a subject key and an issuer key. The
 * public functions differ in where the issuer name and the keys come from, and all of them end in
 * build(), which fills in the fields and extensions and signs last. The issuer name and the
 * signing key are separate inputs that nobody compares, so a test can also make a certificate
 * whose named issuer did not sign it.
 */
#include "tests/fakes/test_pki.hpp"

#include <openssl/x509v3.h>

namespace fakes {

namespace crypto = platform::crypto;

namespace {

// An empty value adds no entry. Subject and issuer names both come from here with CN before O, so
// equal inputs give names that match when a chain is built.
crypto::X509NamePtr make_name(const std::string& cn, const std::string& organization) {
  crypto::X509NamePtr name(X509_NAME_new());
  auto add = [&](const char* field, const std::string& value) {
    if (value.empty()) return;
    if (!X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0)) {
      crypto::throw_last_error("X509_NAME_add_entry_by_txt");
    }
  };
  add("CN", cn);
  add("O", organization);
  return name;
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context has no configuration database, so the value cannot refer to a section of one.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) crypto::throw_last_error("adding extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

void add_marker_extension(X509* cert, const std::string& oid) {
  // The 1 accepts only dotted numbers, not OpenSSL's names for objects.
  std::unique_ptr<ASN1_OBJECT, crypto::Deleter<ASN1_OBJECT_free>> object(OBJ_txt2obj(oid.c_str(), 1));
  std::unique_ptr<ASN1_OCTET_STRING, crypto::Deleter<ASN1_OCTET_STRING_free>> value(ASN1_OCTET_STRING_new());
  // The DER encoding of NULL: tag 5, length 0.
  static const unsigned char asn1_null[] = {0x05, 0x00};
  if (!object || !value || !ASN1_OCTET_STRING_set(value.get(), asn1_null, sizeof asn1_null)) {
    crypto::throw_last_error("marker extension");
  }
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, object.get(), 1, value.get());
  if (!ext || !X509_add_ext(cert, ext, -1)) crypto::throw_last_error("adding extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

namespace {

Certificate build(const CertificateRequest& request, const PrivateKey& subject_key, const X509_NAME* issuer,
                  const PrivateKey& issuer_key) {
  crypto::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  std::uint64_t serial = request.serial;
  // Seven random bytes keep the serial below 2^56, and setting the lowest bit keeps it from being
  // zero: seven zero bytes give serial 1.
  if (serial == 0) {
    auto r = crypto::random_bytes(7);
    for (auto b : r) serial = (serial << 8) | b;
    serial |= 1;
  }
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour ago makes the certificate valid at once, even for a clock that is slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 365 days become 31536000 seconds from now; a negative count gives a certificate that has
  // already expired.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.valid_days * 86400);
  auto subject = make_name(request.subject_cn, request.organization);
  X509_set_subject_name(cert.get(), subject.get());
  X509_set_issuer_name(cert.get(), issuer ? issuer : subject.get());
  X509_set_pubkey(cert.get(), subject_key.native());
  add_extension(cert.get(), NID_basic_constraints, request.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert.get(), NID_key_usage, request.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // The request's default is codeSigning, so a CA has to be left out here explicitly. The
  // alternative names and markers below are added to a CA too when the request sets them.
  if (!request.is_ca && !request.extended_key_usage.empty()) {
    add_extension(cert.get(), NID_ext_key_usage, request.extended_key_usage.c_str());
  }
  if (!request.subject_alt_name.empty()) {
    add_extension(cert.get(), NID_subject_alt_name, request.subject_alt_name.c_str());
  }
  for (const std::string& oid : request.marker_extensions) add_marker_extension(cert.get(), oid);
  const EVP_MD* digest = EVP_get_digestbyname(request.digest.c_str());
  // The signature covers everything set above, so nothing in the certificate may change after it.
  // An unknown digest name gives null and throws.
  if (!digest || !X509_sign(cert.get(), issuer_key.native(), digest)) crypto::throw_last_error("X509_sign");
  return Certificate::from_handle(cert.get());
}

}  // namespace

Certificate make_certificate(const CertificateRequest& request, const PrivateKey& subject_key,
                             const PrivateKey& issuer_key) {
  if (request.issuer_cn.empty()) return build(request, subject_key, nullptr, issuer_key);
  // The issuer takes the request's organization as well, so it matches a CA's subject only when
  // both organizations are equal.
  auto issuer = make_name(request.issuer_cn, request.organization);
  return build(request, subject_key, issuer.get(), issuer_key);
}

Certificate make_certificate(const CertificateRequest& request, const PrivateKey& subject_key,
                             const PrivateKey& issuer_key, const Certificate& issuer) {
  return build(request, subject_key, X509_get_subject_name(issuer.native()), issuer_key);
}

Identity make_ca(const std::string& cn, const std::string& digest) {
  PrivateKey key = PrivateKey::generate_rsa(2048);
  CertificateRequest request;
  request.subject_cn = cn;
  request.is_ca = true;
  request.digest = digest;
  // The same key on both sides and an empty issuer_cn make it self-signed.
  Certificate cert = make_certificate(request, key, key);
  return {key, cert};
}

Identity issue(const Identity& issuer, const std::string& cn, bool is_ca) {
  CertificateRequest request;
  request.subject_cn = cn;
  request.is_ca = is_ca;
  // The other fields keep their defaults, so a leaf made this way is for code signing.
  return issue(issuer, request);
}

Identity issue(const Identity& issuer, const CertificateRequest& request) {
  PrivateKey key = PrivateKey::generate_rsa(request.key_bits);
  // Goes straight to build() with the issuer's own subject name, so request.issuer_cn has no
  // effect, while the digest still comes from the request.
  Certificate cert = build(request, key, X509_get_subject_name(issuer.certificate.native()), issuer.key);
  return {key, cert};
}

const PrivateKey& shared_rsa_key() {
  // Generated on the first call; C++ makes concurrent first callers wait for that one
  // initialization.
  static const PrivateKey key = PrivateKey::generate_rsa(2048);
  return key;
}

}  // namespace fakes
