/*
 * Picks a section out of PEM text by its label and loads a private key from the section's DER
 * bytes, both through OpenSSL. The label travels with the bytes because it decides which DER
 * parser the loading step uses. Reading failures become PemError, while loading failures go
 * through the crypto helper.
 */
#include "platform/tls/pem.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>

#include "platform/bytes.hpp"

namespace platform::tls {
namespace {

std::string no_section_text(std::span<const std::string_view> labels) {
  std::string text = "no ";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text += i + 1 == labels.size() ? " or " : ", ";
    text += labels[i];
  }
  return text + " section";
}

}  // namespace

PemSection first_pem_section(std::string_view pem, std::span<const std::string_view> labels) {
  auto bio = crypto::memory_bio(as_bytes(pem));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each call reads on from where the last one stopped, so running out of sections also ends
    // here.
    if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) {
      // Peeking leaves the error queued for take_error_text below.
      unsigned long code = ERR_peek_last_error();
      bool no_start = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
      std::string text = crypto::take_error_text();
      throw PemError(no_start ? no_section_text(labels) : text);
    }
    PemSection section{name, std::vector<std::uint8_t>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (std::find(labels.begin(), labels.end(), section.label) != labels.end()) return section;
  }
}

std::span<const std::string_view> private_key_labels() {
  // Static storage keeps the returned span valid after the call.
  static constexpr std::array<std::string_view, 3> labels{"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"};
  return labels;
}

crypto::PrivateKey private_key_from_section(const PemSection& section) {
  // The d2i functions advance the pointer they are given, hence a local one.
  const unsigned char* p = section.der.data();
  long n = static_cast<long>(section.der.size());
  EVP_PKEY* key = nullptr;
  if (section.label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
  } else if (section.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
  } else {
    // PKCS#8 names the key's algorithm inside the DER, so OpenSSL works out the type.
    key = d2i_AutoPrivateKey(nullptr, &p, n);
  }
  if (!key) crypto::throw_last_error("private key cannot be loaded");
  return crypto::PrivateKey(crypto::EvpPkeyPtr(key));
}

}  // namespace platform::tls
