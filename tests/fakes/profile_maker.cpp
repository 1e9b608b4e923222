/*
 * Turns a property list into XML and wraps it in a signed CMS message, returned as DER; an OpenSSL
 * failure while signing or encoding is thrown.
 */
#include "tests/fakes/profile_maker.hpp"

#include <openssl/cms.h>

#include <memory>
#include <string>

namespace fakes {

namespace crypto = platform::crypto;

namespace {

// The stack only lends the certificates, which their Certificate objects own.
void free_certificate_stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }

}  // namespace

platform::Bytes sign_profile(const platform::plist::Dictionary& profile, const Identity& signer,
                             const std::vector<Certificate>& chain) {
  const std::string xml = platform::plist::to_xml(platform::plist::Value(profile));
  crypto::BioPtr content = crypto::memory_bio(platform::as_bytes(xml));
  std::unique_ptr<STACK_OF(X509), crypto::Deleter<free_certificate_stack>> certificates(sk_X509_new_null());
  for (const Certificate& c : chain) sk_X509_push(certificates.get(), c.native());
  // CMS_BINARY keeps OpenSSL from translating line endings, so the XML is signed byte for byte.
  // Without CMS_DETACHED the content is embedded in the result.
  crypto::CmsPtr cms(
      CMS_sign(signer.certificate.native(), signer.key.native(), certificates.get(), content.get(), CMS_BINARY));
  if (!cms) crypto::throw_last_error("CMS_sign");
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, so it is copied and then released
  // with OPENSSL_free.
  const int len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (len <= 0) crypto::throw_last_error("i2d_CMS_ContentInfo");
  platform::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace fakes
