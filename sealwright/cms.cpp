/*
 * Builds the detached CMS signature for a set of CodeDirectories and prepares the key and
 * certificates it needs. CodeSigner::sign collects the signed attributes, encodes them once as a
 * SET OF, has signer_info sign those bytes, and wraps the result with the certificates in a
 * ContentInfo. DER and crypto failures raised inside sign leave it as Cms errors. The free
 * functions at the end decode an RSA key and order the certificates above a leaf, which a caller
 * can do before constructing the signer.
 */
#include "sealwright/cms.hpp"

#include <openssl/x509.h>

#include <chrono>

#include "platform/crypto/der.hpp"
#include "platform/plist/value.hpp"
#include "sealwright/error.hpp"
#include "sealwright/signature.hpp"

namespace sealwright {

namespace crypto = platform::crypto;
namespace der = platform::crypto::der;
namespace plist = platform::plist;

namespace {

namespace oids {
constexpr const char* data = "1.2.840.113549.1.7.1";
constexpr const char* signed_data = "1.2.840.113549.1.7.2";
constexpr const char* content_type = "1.2.840.113549.1.9.3";
constexpr const char* message_digest = "1.2.840.113549.1.9.4";
constexpr const char* signing_time = "1.2.840.113549.1.9.5";
constexpr const char* sha1 = "1.3.14.3.2.26";
constexpr const char* sha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* sha256_with_rsa = "1.2.840.113549.1.1.11";
constexpr const char* apple_cdhashes_plist = "1.2.840.113635.100.9.1";
constexpr const char* apple_cdhashes = "1.2.840.113635.100.9.2";
}  // namespace oids

// A SHA-1 digest has exactly this length; a SHA-256 digest is cut from 32 bytes to its first 20.
constexpr std::size_t cdhash_length = 20;

// Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF value }
Bytes attribute(const char* type, std::vector<Bytes> values) {
  return der::sequence({der::oid(type), der::set_of(std::move(values))});
}

// A SET OF encoding re-tagged as IMPLICIT [0].
Bytes implicit_zero(Bytes set) {
  // Only the tag byte changes, 0x31 becoming 0xa0; the length and content stay valid because both
  // tags take one byte. The input must be a complete, non-empty encoding.
  set[0] = der::tag::context(0);
  return set;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// 1.2.840.113635.100.9.2: one SEQUENCE { digest OID, digest } per CodeDirectory.
Bytes cdhashes_attribute(std::span<const CodeDirectoryBytes> cds) {
  std::vector<Bytes> values;
  for (const auto& cd : cds) {
    // The digest goes in at full length here, unlike in the property list, and its OID follows the
    // CodeDirectory's own hash type.
    auto digest = digest_by_hash_type(cd.is_sha256, cd.bytes);
    values.push_back(der::sequence({der::oid(cd.is_sha256 ? oids::sha256 : oids::sha1), der::octet_string(digest)}));
  }
  return attribute(oids::apple_cdhashes, std::move(values));
}

// 1.2.840.113635.100.9.1: an XML property list {cdhashes: [first 20 bytes of each digest]}.
Bytes cdhashes_plist_attribute(std::span<const CodeDirectoryBytes> cds) {
  plist::Array hashes;
  for (const auto& cd : cds) {
    auto digest = digest_by_hash_type(cd.is_sha256, cd.bytes);
    // Without this check the iterator range below would run past the end of a short digest.
    if (digest.size() < cdhash_length) throw CodeSignError::cms("CodeDirectory digest is shorter than a cdhash");
    // The array keeps the order of the CodeDirectories, so the primary one's hash comes first.
    hashes.emplace_back(Bytes(digest.begin(), digest.begin() + cdhash_length));
  }
  plist::Dictionary dict;
  dict.set("cdhashes", plist::Value(std::move(hashes)));
  std::string xml = with_plist_errors([&] { return plist::to_xml(plist::Value(std::move(dict))); });
  if (xml.empty() || xml.back() != '\n') xml += '\n';
  return attribute(oids::apple_cdhashes_plist, {der::octet_string(bytes_of(xml))});
}

Bytes certificate_set(const Certificate& leaf, const std::vector<Certificate>& chain) {
  std::vector<Certificate> unique;
  // The leaf goes in first, so a chain that also contains the leaf does not embed it twice.
  certificate_chain_push_unique(unique, leaf);
  for (const auto& c : chain) certificate_chain_push_unique(unique, c);
  std::vector<Bytes> members;
  for (const auto& c : unique) members.push_back(c.der());
  return implicit_zero(der::set_of(std::move(members)));
}

}  // namespace

SigningTime SigningTime::now() {
  namespace chrono = std::chrono;
  const auto since_epoch = chrono::system_clock::now().time_since_epoch();
  // Flooring keeps the remainder non-negative even before 1970: -0.25 s becomes -1 s and
  // 750,000,000 ns, where truncation would give 0 s and a negative count that the unsigned field
  // cannot hold.
  const auto secs = chrono::floor<chrono::seconds>(since_epoch);
  const auto nanos = chrono::duration_cast<chrono::nanoseconds>(since_epoch - secs);
  return {secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

CodeSigner::CodeSigner(PrivateKey signing_key, Certificate certificate, std::vector<Certificate> chain)
    : CodeSigner(std::move(signing_key), std::move(certificate), std::move(chain), SigningTime::now()) {}

CodeSigner::CodeSigner(PrivateKey signing_key, Certificate certificate, std::vector<Certificate> chain,
                       std::optional<SigningTime> signing_time)
    : signing_key_(std::move(signing_key)),
      certificate_(std::move(certificate)),
      chain_(std::move(chain)),
      signing_time_(signing_time) {}

Bytes CodeSigner::signer_info(std::span<const std::uint8_t> signed_attrs) const {
  // The SignerInfo names sha256WithRSAEncryption, so only an RSA key may sign it.
  if (!signing_key_.is_rsa()) throw CodeSignError::cms("signing key is not an RSA key");
  // CMS signs the attributes under their ordinary SET OF tag but stores them under [0]. The
  // signature is therefore made over the bytes as passed in, and only the copy made below is
  // re-tagged.
  const Bytes signature = signing_key_.sign_sha256(signed_attrs);
  // The signer is named by issuer and serial number, the form that goes with SignerInfo version 1.
  // Both come from the leaf, which must be the certificate of the signing key for a verifier to
  // find the right public key.
  const Bytes sid = der::sequence(
      {certificate_.issuer_der(), der::element(der::tag::integer, certificate_.serial_bytes())});
  Bytes attrs(signed_attrs.begin(), signed_attrs.end());
  return der::sequence({der::integer(1), sid, der::algorithm_with_null(oids::sha256), implicit_zero(std::move(attrs)),
                        der::algorithm_with_null(oids::sha256_with_rsa), der::octet_string(signature)});
}

Bytes CodeSigner::sign(std::span<const CodeDirectoryBytes> cds) const {
  if (cds.empty()) throw CodeSignError::cms("cannot build CMS without a primary CodeDirectory");
  try {
    // The messageDigest covers the first CodeDirectory alone, so the order of the span matters. It
    // is SHA-256 even if that CodeDirectory uses SHA-1; the others are bound to the signature
    // through the two cdhash attributes.
    const auto digest = crypto::sha256(cds.front().bytes);
    std::vector<Bytes> attrs;
    attrs.push_back(attribute(oids::content_type, {der::oid(oids::data)}));
    attrs.push_back(attribute(oids::message_digest, {der::octet_string(digest)}));
    // Only whole seconds are encoded; the nanoseconds are dropped.
    if (signing_time_) attrs.push_back(attribute(oids::signing_time, {der::time(signing_time_->seconds)}));
    bool has_sha256 = false;
    for (const auto& cd : cds) has_sha256 = has_sha256 || cd.is_sha256;
    // One SHA-256 CodeDirectory anywhere in the span is enough; a SHA-1-only span is refused. This
    // error is neither of the types caught below, so it passes through unchanged.
    if (!has_sha256) throw CodeSignError::cms("cannot build CMS without a SHA-256 CodeDirectory");
    attrs.push_back(cdhashes_attribute(cds));
    attrs.push_back(cdhashes_plist_attribute(cds));
    const Bytes signed_attrs = der::set_of(std::move(attrs));

    const Bytes signed_data = der::sequence({
        der::integer(1),
        der::set_of({der::algorithm_with_null(oids::sha256)}),
        der::sequence({der::oid(oids::data)}),
        certificate_set(certificate_, chain_),
        der::set_of({signer_info(signed_attrs)}),
    });
    return der::sequence({der::oid(oids::signed_data), der::constructed(der::tag::context(0), {signed_data})});
  } catch (const der::DerError& e) {
    throw CodeSignError::cms(e.what());
  } catch (const crypto::CryptoError& e) {
    throw CodeSignError::cms(e.what());
  }
}

PrivateKey rsa_private_key_from_der(std::span<const std::uint8_t> der_bytes) {
  // OpenSSL's d2i functions take the length as a long, so a larger size would not survive the
  // cast.
  if (der_bytes.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    throw CodeSignError::cms("private key too large");
  }
  const long len = static_cast<long>(der_bytes.size());
  const unsigned char* end = der_bytes.data() + der_bytes.size();
  std::string pkcs8_error;
  {
    // d2i moves p past what it has read, so p equals end only if the whole input was one
    // structure. The PKCS#1 attempt needs a fresh pointer for the same reason.
    const unsigned char* p = der_bytes.data();
    crypto::Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (!info) {
      pkcs8_error = crypto::take_error_text();
    } else if (p != end) {
      pkcs8_error = "trailing data after PrivateKeyInfo";
    } else if (crypto::EvpPkeyPtr key(EVP_PKCS82PKEY(info.get())); !key) {
      pkcs8_error = crypto::take_error_text();
    } else if (EVP_PKEY_is_a(key.get(), "RSA") != 1) {
      // PKCS#8 can wrap other key types, such as EC, while signer_info accepts RSA alone.
      pkcs8_error = "PrivateKeyInfo does not hold an RSA key";
    } else {
      return PrivateKey(std::move(key));
    }
  }
  std::string pkcs1_error;
  {
    const unsigned char* p = der_bytes.data();
    crypto::EvpPkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (!key) {
      pkcs1_error = crypto::take_error_text();
    } else if (p != end) {
      pkcs1_error = "trailing data after RSAPrivateKey";
    } else {
      return PrivateKey(std::move(key));
    }
  }
  // Both reasons are reported, since the input does not tell which of the two forms was intended.
  throw CodeSignError::cms("failed to decode RSA private key as PKCS#8 (" + pkcs8_error + ") or PKCS#1 (" +
                           pkcs1_error + ")");
}

void certificate_chain_push_unique(std::vector<Certificate>& chain, const Certificate& certificate) {
  for (const auto& c : chain) {
    if (c == certificate) return;
  }
  chain.push_back(certificate);
}

std::vector<Certificate> order_certificate_chain(const Certificate& leaf, std::span<const Certificate> candidates) {
  std::vector<Certificate> result;
  // A self-issued leaf has nothing above it, so the result is empty and the candidates are not
  // looked at.
  if (leaf.subject_der() == leaf.issuer_der()) return result;
  // The native name serves only the error text, while the DER bytes do the matching; the two must
  // advance together. The pointer stays valid because it belongs to the leaf or to a candidate,
  // not to the growing result vector.
  const X509_NAME* wanted_name = X509_get_issuer_name(leaf.native());
  Bytes wanted = leaf.issuer_der();
  while (true) {
    const Certificate* found = nullptr;
    for (const auto& c : candidates) {
      // Names must match byte for byte; of several candidates with the same subject, the first is
      // taken.
      if (c.subject_der() == wanted) {
        found = &c;
        break;
      }
    }
    if (!found) {
      throw CodeSignError::cms("missing issuer certificate " + crypto::name_text(wanted_name) +
                               " for the code-signing certificate chain");
    }
    // This check makes the loop end. With a leaf issued by A, A by B and B by A, the result is [A,
    // B] when A is found again, and the search stops with an error instead of circling.
    for (const auto& r : result) {
      if (r == *found) throw CodeSignError::cms("certificate chain contains a cycle");
    }
    result.push_back(*found);
    if (found->subject_der() == found->issuer_der()) return result;
    wanted = found->issuer_der();
    wanted_name = X509_get_issuer_name(found->native());
  }
}

}  // namespace sealwright
