#pragma once
// Reading PKCS#12 archives (.p12 files) made by other tools. Keychain exports of older
// systems protect their bags with RC2 or 3DES, which OpenSSL 3 keeps in its legacy
// provider: reading loads that provider once, beside the default one, for the process.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/crypto/crypto.hpp"

namespace platform::crypto {

struct Pkcs12Contents {
  std::optional<PrivateKey> key;
  std::optional<Certificate> certificate;  // the key's own, when the archive holds one
  std::vector<Certificate> others;         // every other certificate, in the archive's order
};

// Opens the archive (DER) with `password` ("" also tries no password, as OpenSSL does).
// Throws CryptoError with OpenSSL's text when it is no PKCS#12 archive, the password is
// wrong (the MAC does not verify) or a bag cannot be decrypted.
Pkcs12Contents read_pkcs12(std::span<const std::uint8_t> der, std::string_view password);

// Loads the default and the legacy provider into the default library context, once;
// false when the legacy one is not installed (then only archives with current
// algorithms open).
bool load_legacy_provider();

}  // namespace platform::crypto
