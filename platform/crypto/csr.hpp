#pragma once
// PKCS#10 certification requests: the subject name entries in the order given, signed
// with the request's own key over SHA-256 (RSASSA-PKCS1-v1_5 for an RSA key).
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.hpp"

namespace platform::crypto {

struct NameEntry {
  std::string_view field;  // OpenSSL's short name: "C", "ST", "L", "O", "CN", ...
  std::string_view value;  // UTF-8
};

// The request as PEM ("-----BEGIN CERTIFICATE REQUEST-----"), with no attributes or
// extensions. Throws CryptoError.
std::string certificate_request_pem(const PrivateKey& key, std::span<const NameEntry> subject);

}  // namespace platform::crypto
