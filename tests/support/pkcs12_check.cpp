/*
 * Builds PKCS#12 archives and reads them back through OpenSSL, so a test can compare an archive
 * with what an independent reader sees. One path writes the bytes to a temporary file and captures
 * the command-line tool's report, and the other decodes them in memory and returns key,
 * certificate and chain length. Archives go the opposite way through PKCS12_create and DER
 * encoding. Library failures become exceptions, while a missing command becomes an empty result
 * that a test can tell apart from a failed run.
 */
#include "tests/support/pkcs12_check.hpp"

#include <openssl/pkcs12.h>

#include <stdexcept>

#include "platform/crypto/pkcs12.hpp"
#include "platform/fs/fs.hpp"
#include "tests/fakes/macho_toolchain.hpp"

namespace corvane::testing {

namespace crypto = platform::crypto;

std::optional<std::pair<int, std::string>> openssl_pkcs12_info(const std::vector<std::uint8_t>& archive,
                                                                const std::string& password) {
  if (run_command("command -v openssl") != 0) return std::nullopt;
  // The folder must outlive the command below, which opens the archive by its path.
  platform::fs::TempDir dir("p12-check");
  const auto path = dir.path() / "a.p12";
  platform::fs::write_file_atomic(path, archive);
  std::string output;
  const int status =
      run_command("openssl pkcs12 -info -nodes -in '" + path.string() + "' -passin 'pass:" + password + "'", &output);
  return std::pair{status, output};
}

ParsedPkcs12 parse_pkcs12(const std::vector<std::uint8_t>& archive, const std::string& password) {
  const unsigned char* cursor = archive.data();
  // d2i_PKCS12 advances the pointer it is given, so it gets a separate cursor. Decoding checks
  // only the structure; the password first matters in PKCS12_parse.
  std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(archive.size())));
  if (!p12) throw std::runtime_error("not a PKCS#12 archive: " + crypto::take_error_text());
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &chain) != 1) {
    throw std::runtime_error("PKCS12_parse refused the archive: " + crypto::take_error_text());
  }
  crypto::X509Ptr owned_cert(cert);
  // An archive without extra certificates can leave the chain null, for which sk_X509_num returns
  // -1; cast to an unsigned size, that would be a huge count.
  const std::size_t chain_length = chain ? static_cast<std::size_t>(sk_X509_num(chain)) : 0;
  sk_X509_pop_free(chain, X509_free);
  if (!key || !cert) throw std::runtime_error("archive without key or certificate");
  return ParsedPkcs12{crypto::PrivateKey(crypto::EvpPkeyPtr(key)), crypto::Certificate::from_handle(cert), chain_length};
}

// Resumes after each whole match, so overlaps do not count: "aa" occurs twice in "aaaa". The
// needle must not be empty, or the search would never advance.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace corvane::testing

namespace corvane::testing {

std::vector<std::uint8_t> make_p12(const platform::crypto::PrivateKey* key, const platform::crypto::Certificate& certificate,
                                   const std::vector<platform::crypto::Certificate>& others, const std::string& password,
                                   P12Protection protection) {
  namespace crypto = platform::crypto;
  const bool legacy = protection == P12Protection::Legacy;
  // The legacy ciphers come from a separate OpenSSL 3 provider, which must be loaded before
  // PKCS12_create asks for them.
  if (legacy && !crypto::load_legacy_provider()) throw std::runtime_error("OpenSSL's legacy provider is missing");
  // The stack only borrows its certificates, so the deleter frees the stack alone;
  // sk_X509_pop_free would also release certificates the callers still own.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> ca(sk_X509_new_null(),
                                                                 [](STACK_OF(X509)* s) { sk_X509_free(s); });
  // Without a key the certificate travels with the others.
  if (!key) sk_X509_push(ca.get(), certificate.native());
  for (const auto& c : others) sk_X509_push(ca.get(), c.native());
  const int key_nid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
  const int cert_nid = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
  std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>> p12(
      PKCS12_create(password.c_str(), "test", key ? key->native() : nullptr, key ? certificate.native() : nullptr,
                    ca.get(), key ? key_nid : 0, cert_nid, 2048, 2048, 0));
  if (!p12) crypto::throw_last_error("PKCS12_create");
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12.get(), &der);
  if (len <= 0) crypto::throw_last_error("i2d_PKCS12");
  // Copies the buffer i2d_PKCS12 allocated, which has to go back through OPENSSL_free.
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace corvane::testing
