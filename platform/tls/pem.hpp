#pragma once
// Reading the private key of a TLS client identity from PEM text, keeping apart a text
// that holds no readable key section (a PEM problem) from a section whose key OpenSSL
// cannot load (a TLS-library problem).
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/tls/pem_error.hpp"

namespace platform::tls {

// One PEM section: its label and decoded contents.
struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

// The first section whose label is one of `labels`, skipping all others. Throws PemError
// for no such section, undecodable base64 or a section without its end line.
PemSection first_pem_section(std::string_view pem, std::span<const std::string_view> labels);

// The private-key labels of PEM: "RSA PRIVATE KEY" (PKCS#1), "PRIVATE KEY" (PKCS#8) and
// "EC PRIVATE KEY" (SEC1).
std::span<const std::string_view> private_key_labels();

// Loads the key of a section with one of those labels. Throws crypto::CryptoError.
crypto::PrivateKey private_key_from_section(const PemSection& section);

}  // namespace platform::tls
