/*
 * Opens a CMS envelope, parses the property list inside it and gathers the team identifier,
 * entitlements and certificates into one result. Decoding runs in strict order, and the first step
 * that fails ends it with an exception, so a caller gets either a complete profile or none. The
 * parsed list and the certificates both come from the same CMS object, which has to stay alive
 * until both are read.
 */
#include "sealwright/profile.hpp"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "platform/crypto/crypto.hpp"
#include "sealwright/error.hpp"

namespace sealwright {

namespace crypto = platform::crypto;
namespace plist = platform::plist;

namespace {

// Whether the bytes start like a ContentInfo of type signedData (a SEQUENCE that fits the
// input, holding the signedData OID first): then a decoding failure lies in the SignedData.
bool starts_as_signed_data(std::span<const std::uint8_t> bytes) {
  static constexpr unsigned char signed_data_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
  const unsigned char* p = bytes.data();
  long len = 0;
  int tag = 0, cls = 0;
  int flags = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(bytes.size()));
  // Bit 0x80 marks a header that failed to parse or a length that runs past the input. An
  // indefinite length passes, so BER input is recognised too.
  bool ok = !(flags & 0x80) && (flags & V_ASN1_CONSTRUCTED) && tag == V_ASN1_SEQUENCE && cls == V_ASN1_UNIVERSAL;
  if (ok) {
    const long rest = static_cast<long>(bytes.data() + bytes.size() - p);
    flags = ASN1_get_object(&p, &len, &tag, &cls, rest);
    // The length is compared before the bytes, so memcmp reads exactly the 9 bytes that the header
    // check has shown to be present.
    ok = !(flags & 0x80) && tag == V_ASN1_OBJECT && cls == V_ASN1_UNIVERSAL &&
         len == static_cast<long>(sizeof signed_data_oid) && std::memcmp(p, signed_data_oid, sizeof signed_data_oid) == 0;
  }
  // The probing above can leave entries in OpenSSL's per-thread error queue; they must not show up
  // in a later message.
  ERR_clear_error();
  return ok;
}

crypto::CmsPtr decode_content_info(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(LONG_MAX)) {
    throw CodeSignError::provisioning_profile("failed to decode CMS ContentInfo: input too large");
  }
  const unsigned char* p = bytes.data();
  crypto::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(bytes.size())));
  if (!cms) {
    // Takes the text before starts_as_signed_data runs, since that call empties the error queue.
    const std::string error = crypto::take_error_text();
    throw CodeSignError::provisioning_profile(
        (starts_as_signed_data(bytes) ? "failed to decode CMS SignedData: " : "failed to decode CMS ContentInfo: ") +
        error);
  }
  // d2i moves p just past what it consumed, so bytes left over after a valid structure are
  // rejected, not ignored.
  if (p != bytes.data() + bytes.size()) {
    throw CodeSignError::provisioning_profile("failed to decode CMS ContentInfo: trailing data after ContentInfo");
  }
  return cms;
}

// The first element of `key` when it is a non-empty array starting with a string.
const std::string* first_string(const plist::Dictionary& dict, std::string_view key) {
  const plist::Array* array = dict.get_array(key);
  if (!array || array->empty()) return nullptr;
  return array->front().as_string();
}

std::vector<Bytes> certificates_of(CMS_ContentInfo* cms) {
  std::vector<Bytes> out;
  // get1 hands over a stack with its own references, hence the pop_free on both ways out. Null
  // gives an empty list, not an error.
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  if (!certs) return out;
  try {
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(certs, i), &der);
      if (len < 0) {
        throw CodeSignError::provisioning_profile("failed to encode CMS certificate: " + crypto::take_error_text());
      }
      out.emplace_back(der, der + len);
      OPENSSL_free(der);
    }
  } catch (...) {
    sk_X509_pop_free(certs, X509_free);
    throw;
  }
  sk_X509_pop_free(certs, X509_free);
  return out;
}

}  // namespace

DecodedProfile decode_provisioning_profile(std::span<const std::uint8_t> bytes) {
  crypto::CmsPtr cms = decode_content_info(bytes);
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    throw CodeSignError::provisioning_profile("CMS ContentInfo is not SignedData");
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (!content || !*content) throw CodeSignError::provisioning_profile("CMS SignedData has no embedded plist");
  // A view into the CMS object, not a copy: cms must outlive the parse.
  std::string_view xml(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                       static_cast<std::size_t>(ASN1_STRING_length(*content)));

  plist::Value value = with_plist_errors([&] { return plist::parse_xml(xml); });
  plist::Dictionary* dict = value.as_dict();
  if (!dict) throw CodeSignError::provisioning_profile("embedded plist is not a dictionary");

  DecodedProfile profile;
  const std::string* team = first_string(*dict, "TeamIdentifier");
  // The fallback also applies when TeamIdentifier exists but is an empty array or starts with
  // something other than a string.
  if (!team) team = first_string(*dict, "ApplicationIdentifierPrefix");
  if (!team) throw CodeSignError::provisioning_profile("profile is missing TeamIdentifier/ApplicationIdentifierPrefix");
  profile.team_identifier = *team;
  const plist::Dictionary* entitlements = dict->get_dict("Entitlements");
  if (!entitlements) throw CodeSignError::provisioning_profile("profile is missing Entitlements dictionary");
  profile.entitlements = *entitlements;
  profile.certificates = certificates_of(cms.get());
  // Moved last: team and entitlements point into this dictionary and have been copied out by now.
  profile.plist = std::move(*dict);
  return profile;
}

}  // namespace sealwright
