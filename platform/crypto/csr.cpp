/*
 * Builds a certification request, signs it and returns it as PEM text. The version, subject and
 * public key are filled in before signing, because the signature covers all of them. OpenSSL
 * objects are held in owning handles, so a throw at any step frees what was made so far.
 */
#include "platform/crypto/csr.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace platform::crypto {

std::string certificate_request_pem(const PrivateKey& key, std::span<const NameEntry> subject) {
  std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>> request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1) {
    throw_last_error("making the certification request");
  }
  X509NamePtr name(X509_NAME_new());
  if (!name) throw_last_error("making the subject name");
  for (const NameEntry& entry : subject) {
    // Copied because OpenSSL needs a NUL-terminated field name, which a string_view does not
    // promise. The value needs no copy, as its length is passed.
    const std::string field(entry.field);
    // Position -1 with set 0 appends each entry as a new RDN at the end, which keeps the caller's
    // order.
    if (X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.value.data()),
                                   checked_int(entry.value.size()), -1, 0) != 1) {
      throw_last_error("adding " + field + " to the subject name");
    }
  }
  // The request stores its own copy of the name and only the public half of the key.
  if (X509_REQ_set_subject_name(request.get(), name.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.native()) != 1) {
    throw_last_error("filling the certification request");
  }
  // Default padding for RSA is PKCS#1 v1.5.
  if (X509_REQ_sign(request.get(), key.native(), sha256_md()) <= 0) throw_last_error("signing the certification request");
  BioPtr out = memory_bio();
  if (PEM_write_bio_X509_REQ(out.get(), request.get()) != 1) throw_last_error("writing the certification request");
  const Bytes pem = bio_contents(out.get());
  return std::string(pem.begin(), pem.end());
}

}  // namespace platform::crypto
