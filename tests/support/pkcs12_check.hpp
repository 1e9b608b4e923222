#pragma once
// PKCS#12 archives as OpenSSL's own tools read them: the `openssl pkcs12 -info` report
// and PKCS12_parse, so tests check archives with a reader that is not ours.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"

namespace corvane::testing {

// Runs `openssl pkcs12 -info -nodes -passin pass:{password}` on the archive; the exit
// status and the whole output. None when the openssl command is not installed.
std::optional<std::pair<int, std::string>> openssl_pkcs12_info(const std::vector<std::uint8_t>& archive,
                                                                const std::string& password);

struct ParsedPkcs12 {
  platform::crypto::PrivateKey key;
  platform::crypto::Certificate certificate;
  std::size_t chain_length;
};
// PKCS12_parse with the password; throws std::runtime_error when it refuses.
ParsedPkcs12 parse_pkcs12(const std::vector<std::uint8_t>& archive, const std::string& password);

// How often `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace corvane::testing

namespace corvane::testing {

// How a test .p12 protects its bags: PBES2 with AES-256 as current tools write, or the
// RC2-40 and 3DES of older keychain exports (readable only with OpenSSL's legacy provider).
enum class P12Protection { Aes, Legacy };

// A .p12 as other tools make it, with PKCS12_create: the key (none: certificates only),
// its certificate and further certificates, under `password`, with a SHA-1 MAC.
std::vector<std::uint8_t> make_p12(const platform::crypto::PrivateKey* key, const platform::crypto::Certificate& certificate,
                                   const std::vector<platform::crypto::Certificate>& others, const std::string& password,
                                   P12Protection protection = P12Protection::Aes);

}  // namespace corvane::testing
