/*
 * Obtains the signing certificate for an Apple ID and machine, and turns it into a PKCS#12 archive
 * or a code signer with its chain. retrieve() loads or creates the private key, then looks for a
 * listed certificate carrying that key, and only without a match submits a signing request. When
 * the service answers that the certificate limit is reached, the revocation mode decides whether
 * room is made before the next attempt. The key comes first because both the match and the request
 * depend on it, and it is kept in storage so that later runs find the same certificate again.
 */
#include "ambrel/sideload/cert_identity.hpp"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "ambrel/data/apple_certificates.hpp"
#include "ambrel/error.hpp"
#include "ambrel/report.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto/csr.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/log/log.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"
#include "sealwright/cms.hpp"
#include "sealwright/error.hpp"

namespace ambrel::sideload {

namespace crypto = platform::crypto;
using platform::async::Task;

namespace {

constexpr std::string_view kCertIdentityLogTarget = "ambrel::sideload::cert_identity";
constexpr const char* kFriendlyName = "ambrel";
constexpr int kSaltLength = 32;
// Used both for encrypting the key and for the archive's MAC.
constexpr int kIterations = 10000;
constexpr std::size_t kLocalKeyIdLength = 8;

using Pkcs12Ptr = std::unique_ptr<PKCS12, crypto::Deleter<PKCS12_free>>;
using SafeBagPtr = std::unique_ptr<PKCS12_SAFEBAG, crypto::Deleter<PKCS12_SAFEBAG_free>>;

// pop_free releases the elements along with the stack, so whatever is pushed onto an owned stack
// must no longer be owned elsewhere.
struct BagStackFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const noexcept { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
struct SafeStackFree {
  void operator()(STACK_OF(PKCS7) * safes) const noexcept { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
using BagStack = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree>;
using SafeStack = std::unique_ptr<STACK_OF(PKCS7), SafeStackFree>;

// Both bags get the same key id, by which a reader of the archive pairs the certificate with its
// private key. The length -1 lets OpenSSL measure the terminated name itself.
void name_bag(PKCS12_SAFEBAG* bag, std::span<const std::uint8_t> key_id) {
  if (!PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(key_id.data()), static_cast<int>(key_id.size())) ||
      !PKCS12_add_friendlyname_asc(bag, kFriendlyName, -1)) {
    crypto::throw_last_error("naming a bag");
  }
}

// One unencrypted safe holding `bag`, appended to `safes`.
void add_safe(STACK_OF(PKCS7) * safes, SafeBagPtr bag) {
  BagStack bags(sk_PKCS12_SAFEBAG_new_null());
  if (!bags || !sk_PKCS12_SAFEBAG_push(bags.get(), bag.get())) crypto::throw_last_error("collecting bags");
  // Given up only after the push has succeeded. Released earlier, the bag would leak on a failed
  // push; not released, it would be freed twice.
  bag.release();
  // Packing encodes the bags into the safe, so `bags` can free them when this function returns.
  PKCS7* safe = PKCS12_pack_p7data(bags.get());
  if (!safe) crypto::throw_last_error("packing a safe");
  // A raw pointer until the stack takes it, hence the explicit free when the push fails.
  if (!sk_PKCS7_push(safes, safe)) {
    PKCS7_free(safe);
    crypto::throw_last_error("collecting safes");
  }
}

// OpenSSL's PKCS12_create cannot be told the salt length, so the bags are built here.
crypto::Bytes write_archive(X509* certificate, const PKCS8_PRIV_KEY_INFO* key, std::span<const std::uint8_t> key_id,
                            const std::string& password) {
  const int password_length = static_cast<int>(password.size());
  // A cipher NID in place of a PBE algorithm selects PBES2 with that cipher. The null salt makes
  // OpenSSL generate a random one of kSaltLength bytes.
  SafeBagPtr key_bag(PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(NID_aes_256_cbc, password.c_str(), password_length,
                                                            nullptr, kSaltLength, kIterations,
                                                            const_cast<PKCS8_PRIV_KEY_INFO*>(key), nullptr, nullptr));
  if (!key_bag) crypto::throw_last_error("encrypting the private key");
  // The certificate is stored unencrypted, unlike the key; the MAC below covers both.
  SafeBagPtr cert_bag(PKCS12_SAFEBAG_create_cert(certificate));
  if (!cert_bag) crypto::throw_last_error("making the certificate bag");
  // The names must be set before add_safe, which encodes the bags as they are at that moment.
  name_bag(key_bag.get(), key_id);
  name_bag(cert_bag.get(), key_id);

  SafeStack safes(sk_PKCS7_new_null());
  if (!safes) crypto::throw_last_error("collecting safes");
  add_safe(safes.get(), std::move(cert_bag));
  add_safe(safes.get(), std::move(key_bag));
  Pkcs12Ptr archive(PKCS12_add_safes(safes.get(), 0));
  if (!archive) crypto::throw_last_error("assembling the archive");
  // The MAC is computed over the assembled safes, so nothing may be added after this. Here too the
  // null salt stands for a random one.
  if (PKCS12_set_mac(archive.get(), password.c_str(), password_length, nullptr, kSaltLength, kIterations,
                     crypto::sha256_md()) != 1) {
    crypto::throw_last_error("computing the MAC");
  }
  // Given a null pointer, i2d_PKCS12 allocates the buffer itself, and it has to go back through
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(archive.get(), &der);
  if (length <= 0) crypto::throw_last_error("encoding the archive");
  crypto::Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Passes the key and certificate through their DER forms to get the OpenSSL objects write_archive
// needs. Failures before the archive step name the part that did not parse; a CryptoError from the
// archive step is logged with diagnostic fields and then reported.
crypto::Bytes CertificateIdentity::to_pkcs12(std::string_view password) const {
  crypto::Secret<crypto::Bytes> key_der;
  try {
    key_der = crypto::Secret<crypto::Bytes>(private_key.to_pkcs8_der());
  } catch (...) {
    throw Report::current();
  }
  const crypto::Bytes& cert_der = certificate.der();

  // d2i functions advance the pointer they are given, so a separate cursor is used and set anew
  // for the key below.
  const unsigned char* cursor = cert_der.data();
  crypto::X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(cert_der.size())));
  if (!x509) fail(fmt::format("Failed to parse certificate: {}", crypto::take_error_text()));

  // The key id is the first 8 of the digest's 20 bytes. It depends on the private key alone, so
  // archives made from the same key carry the same id.
  const crypto::Sha1Digest digest = crypto::sha1(key_der.get());
  const std::span<const std::uint8_t> key_id(digest.data(), kLocalKeyIdLength);

  cursor = key_der.get().data();
  crypto::Pkcs8InfoPtr key(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(key_der.get().size())));
  if (!key) fail(crypto::CryptoError(fmt::format("reading the private key: {}", crypto::take_error_text())));

  // The password as OpenSSL takes it: a terminated copy.
  const crypto::SecretString pass{std::string(password)};
  try {
    return write_archive(x509.get(), key.get(), key_id, pass.str());
  } catch (const crypto::CryptoError& e) {
    // The log line holds the password's length in characters, not its text.
    LOG_ERROR(kCertIdentityLogTarget, "Failed to write PKCS#12 archive {}",
              pkcs12_failure_fields(certificate, key_der.get().size(), password).to_string());
    fail(fmt::format("Failed to write PKCS#12 archive: {}", e.what()));
  }
}

// ---- retrieve ----

namespace {

constexpr unsigned kKeyBits = 2048;
constexpr const char* kLimitText = "Maximum number of certificates reached";

// Every request carries this subject, in this order.
constexpr crypto::NameEntry kRequestSubject[] = {
    {"C", "US"}, {"ST", "STATE"}, {"L", "LOCAL"}, {"O", "ORGNIZATION"}, {"CN", "CN"},
};

// "{sha256 of the Apple ID exactly as given, lower-case hex}/key".
std::string key_name(std::string_view apple_id) {
  // Gives 64 hex digits plus "/key". Since the Apple ID is not normalised, two spellings that
  // differ only in case lead to two separate keys.
  return platform::to_hex(crypto::sha256(platform::as_bytes(apple_id))) + "/key";
}

// Returns the stored key, or generates and stores one when there is none. A stored key that does
// not parse is an error and is not replaced, as a new key would match none of the certificates
// issued for the old one.
crypto::PrivateKey load_or_create_key(util::Storage& storage, const std::string& name) {
  std::optional<std::vector<std::uint8_t>> stored = storage.retrieve_data(name);
  if (stored) {
    const crypto::Secret<crypto::Bytes> der(std::move(*stored));
    LOG_INFO(kCertIdentityLogTarget, "Using existing private key from storage");
    try {
      return sealwright::rsa_private_key_from_der(der.get());
    } catch (...) {
      throw Report::current();
    }
  }
  try {
    crypto::PrivateKey key = crypto::PrivateKey::generate_rsa(kKeyBits);
    const crypto::Secret<crypto::Bytes> der(key.to_pkcs8_der());
    // Stored before it is returned: if saving fails, no certificate is requested for a key that
    // the next run could not load.
    storage.store_data(name, der.get());
    return key;
  } catch (...) {
    throw Report::current();
  }
}

// The subject-public-key bit string of the key's SubjectPublicKeyInfo: the PKCS#1
// RSAPublicKey DER.
crypto::Bytes public_key_bits(const crypto::PrivateKey& key) {
  // X509_PUBKEY_set allocates the structure when the pointer is null; `spki` takes ownership right
  // after.
  X509_PUBKEY* raw = nullptr;
  if (X509_PUBKEY_set(&raw, key.native()) != 1) crypto::throw_last_error("encoding the public key");
  const std::unique_ptr<X509_PUBKEY, crypto::Deleter<X509_PUBKEY_free>> spki(raw);
  const unsigned char* bits = nullptr;
  int length = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, spki.get()) != 1) {
    crypto::throw_last_error("reading the public key");
  }
  // `bits` points into `spki`, which is freed on return, so the bytes are copied out.
  return crypto::Bytes(bits, bits + length);
}

// The first record (with content, this machine name and a machine id) whose certificate
// carries `wanted`; throws when a considered record's content does not read or its key
// is not a whole number of bytes.
std::optional<CertificateIdentity> find_match(const std::vector<dev::DevelopmentCertificate>& listed,
                                              const crypto::Bytes& wanted, const std::string& machine_name,
                                              const crypto::PrivateKey& key) {
  for (const dev::DevelopmentCertificate& record : listed) {
    // A record without a machine name is compared as empty text, so it is considered only when the
    // wanted name is empty too.
    if (!record.cert_content || record.machine_name.value_or("") != machine_name || !record.machine_id) continue;
    crypto::Certificate certificate = dev::certificate_of_content(*record.cert_content);
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(certificate.native());
    if (!bits) fail("Certificate has no public key");
    // With this flag set, the low three bits of `flags` count the unused bits of the last byte: a
    // value of 3 there would mean that only five of its bits belong to the key, and a byte
    // comparison would be wrong.
    if ((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) && (bits->flags & 0x07)) {
      fail("Certificate public key is not a whole number of bytes");
    }
    const std::span<const std::uint8_t> have(ASN1_STRING_get0_data(bits), ASN1_STRING_length(bits));
    // The four-iterator form also compares lengths, so a key that is merely a prefix of the other
    // does not match.
    if (std::equal(have.begin(), have.end(), wanted.begin(), wanted.end())) {
      return CertificateIdentity(std::move(certificate), *record.machine_id, record.machine_name.value_or(""), key);
    }
  }
  return std::nullopt;
}

// The team's certificate for this key and machine, or none. Only a failed listing
// ends retrieve: requesting a certificate after a transient fault would spend one of the
// team's few certificates, and one that differs from what earlier installs signed with.
Task<std::optional<CertificateIdentity>> matching_certificate(const dev::DeveloperSession& session,
                                                              const dev::DeveloperTeam& team,
                                                              const std::string& machine_name,
                                                              const crypto::PrivateKey& key) {
  std::optional<crypto::Bytes> wanted;
  try {
    wanted = public_key_bits(key);
  } catch (...) {
    LOG_ERROR(kCertIdentityLogTarget, "Failed to check for matching certificate: {:#}", Report::current());
    co_return std::nullopt;
  }
  // Stands between the two try blocks so that its exception reaches the caller, while failures
  // before and after it are logged and count as no match.
  const std::vector<dev::DevelopmentCertificate> listed = co_await session.list_ios_development_certs(team);
  try {
    co_return find_match(listed, *wanted, machine_name, key);
  } catch (...) {
    LOG_ERROR(kCertIdentityLogTarget, "Failed to check for matching certificate: {:#}", Report::current());
  }
  co_return std::nullopt;
}

// Keeps an absent text distinguishable from an empty one in the log.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + platform::text::debug_quote(*text) + ")" : "None";
}

[[noreturn]] void fail_at_limit(std::int64_t code) { fail(SideloadError::developer_error(code, kLimitText)); }

// Makes room for a new certificate after Apple refused one with the limit code, as the
// revocation mode says; throws when it cannot. `known` is the team's list, fetched on
// the first refusal and shrunk by every revocation.
Task<void> handle_limit(const dev::DeveloperSession& session, const dev::DeveloperTeam& team,
                        const CertificateRevocation& revocation,
                        std::optional<std::vector<dev::DevelopmentCertificate>>& known, std::int64_t code) {
  // Later refusals reuse the list instead of fetching it again, which is why each branch removes
  // what it revokes.
  if (!known) known = co_await session.list_ios_development_certs(team);
  switch (revocation.kind()) {
    case CertificateRevocation::Kind::Never:
      fail_at_limit(code);
    case CertificateRevocation::Kind::Automatic: {
      if (known->empty()) {
        LOG_ERROR(kCertIdentityLogTarget, "No more certificates to revoke but still hitting max certs error");
        fail_at_limit(code);
      }
      // Moved out first, because pop_back destroys the element. Successive refusals work from the
      // end of the list towards its start: of A, B and C, C goes first, then B.
      const dev::DevelopmentCertificate last = std::move(known->back());
      known->pop_back();
      LOG_INFO(kCertIdentityLogTarget, "Revoking certificate with name: {} ({})", debug_optional(last.name),
               debug_optional(last.machine_name));
      // The service revokes by serial number, so a record without one ends the whole retrieval;
      // the next record is not tried.
      if (!last.serial_number) fail("Cannot revoke a certificate without a serial number");
      co_await session.revoke_development_cert(team, *last.serial_number);
      co_return;
    }
    case CertificateRevocation::Kind::Ask: {
      const std::optional<std::vector<std::string>> serials = co_await revocation.callback()(*known);
      // No value means the user declined, and the limit error is thrown. An empty selection is
      // different: nothing is revoked and retrieve() goes on to its next attempt.
      if (!serials) {
        LOG_ERROR(kCertIdentityLogTarget, "User did not select any certificates to revoke");
        fail_at_limit(code);
      }
      for (const std::string& serial : *serials) {
        LOG_INFO(kCertIdentityLogTarget, "Revoking certificate with serial number: {}", serial);
        co_await session.revoke_development_cert(team, serial);
        // Keeps the next prompt from offering a certificate that is already revoked. Records
        // without a serial number never compare equal and stay.
        std::erase_if(*known, [&](const dev::DevelopmentCertificate& c) { return c.serial_number == serial; });
      }
      co_return;
    }
  }
}

// The certificate listed under the request's id, after a successful submission.
Task<CertificateIdentity> issued_certificate(const dev::DeveloperSession& session, const dev::DeveloperTeam& team,
                                             const dev::CertRequest& request, const crypto::PrivateKey& key) {
  // Only the id is taken from the submission's answer; the content comes from a fresh listing,
  // because the one held for revocation predates the new certificate. A missing machine id becomes
  // empty text here, whereas find_match passes over such records.
  const std::vector<dev::DevelopmentCertificate> listed = co_await session.list_ios_development_certs(team);
  const auto record = std::find_if(listed.begin(), listed.end(), [&](const dev::DevelopmentCertificate& c) {
    return c.certificate_id == request.cert_request_id;
  });
  if (record == listed.end()) fail("Failed to find certificate after submitting CSR");
  if (!record->cert_content) fail("Certificate content missing");
  crypto::Certificate certificate = dev::certificate_of_content(*record->cert_content);
  LOG_INFO(kCertIdentityLogTarget, "Successfully obtained certificate");
  co_return CertificateIdentity(std::move(certificate), record->machine_id.value_or(""),
                                record->machine_name.value_or(""), key);
}

}  // namespace

// The parameters taken by value live in the coroutine frame. `storage`, `session` and `revocation`
// are references, so the caller must keep them alive until the task has finished.
Task<CertificateIdentity> CertificateIdentity::retrieve(std::string machine_name, std::string apple_id,
                                                        util::Storage& storage, const dev::DeveloperSession& session,
                                                        dev::DeveloperTeam team,
                                                        const CertificateRevocation& revocation) {
  const crypto::PrivateKey key = load_or_create_key(storage, key_name(apple_id));

  if (std::optional<CertificateIdentity> found = co_await matching_certificate(session, team, machine_name, key)) {
    LOG_INFO(kCertIdentityLogTarget, "Found matching certificate");
    co_return std::move(*found);
  }

  LOG_INFO(kCertIdentityLogTarget, "Requesting new certificate");
  // Built once and submitted unchanged on each attempt, so whichever attempt succeeds yields a
  // certificate for the same key.
  const std::string csr =
      with_context("Failed to generate CSR", [&] { return crypto::certificate_request_pem(key, kRequestSubject); });

  std::optional<std::vector<dev::DevelopmentCertificate>> known;
  for (int attempts = 0;;) {
    // Counts submissions, whatever the reason they failed: with a maximum of 3, the passes
    // starting at 0, 1 and 2 submit and the fourth throws.
    if (attempts >= MAX_CERTIFICATE_REQUESTS) fail("Reached max attempts to request certificate");
    ++attempts;
    std::optional<dev::CertRequest> request;
    // Carries the error out of the handler, because co_await is not allowed inside a catch block
    // and handle_limit has to be awaited.
    std::optional<Report> failure;
    try {
      request = co_await session.submit_development_csr(team, csr, machine_name);
    } catch (...) {
      failure = Report::current();
    }
    // Outside the try block on purpose: once a request is accepted, a failure to fetch its
    // certificate ends retrieve() and does not submit another request.
    if (request) co_return co_await issued_certificate(session, team, *request, key);

    // The service's own answer decides; anything else (network, server) is tried again.
    const SideloadError* error = failure->find<SideloadError>();
    if (!error || error->kind() != SideloadError::Kind::DeveloperError) continue;
    // Only the limit code can be cured by revoking; any other answer from the service goes to the
    // caller as it came.
    if (error->code() != CERTIFICATE_LIMIT_CODE) throw std::move(*failure);
    co_await handle_limit(session, team, revocation, known, error->code());
  }
}

// A CodeSignError is turned into a report carrying its message; other exceptions pass through.
sealwright::CodeSigner CertificateIdentity::code_signer(std::span<const crypto::Bytes> profile_certificates) const {
  try {
    return apple_code_signer(private_key, certificate, profile_certificates);
  } catch (const sealwright::CodeSignError& e) {
    fail(e.message());
  }
}

std::vector<crypto::Certificate> apple_certificate_chain(const crypto::Certificate& leaf,
                                                         std::span<const crypto::Bytes> profile_certificates) {
  // Decoded on the first call and shared by later ones; C++ makes this initialisation thread-safe.
  static const crypto::Certificate apple_wwdr_g3 = crypto::Certificate::from_der(data::apple_wwdr_g3_der);
  static const crypto::Certificate apple_root_ca = crypto::Certificate::from_der(data::apple_root_ca_der);
  std::vector<crypto::Certificate> pool;
  // The profile's certificates enter the pool first, then the two built-in ones. A certificate
  // present in both is kept once, and one that does not decode fails the whole chain.
  for (const crypto::Bytes& der : profile_certificates) {
    sealwright::certificate_chain_push_unique(
        pool, with_context("failed to decode chain certificate", [&] { return crypto::Certificate::from_der(der); }));
  }
  sealwright::certificate_chain_push_unique(pool, apple_wwdr_g3);
  sealwright::certificate_chain_push_unique(pool, apple_root_ca);
  return sealwright::order_certificate_chain(leaf, pool);
}

sealwright::CodeSigner apple_code_signer(crypto::PrivateKey key, crypto::Certificate leaf,
                                         std::span<const crypto::Bytes> profile_certificates) {
  // Must be computed before the next statement, which moves `leaf` away.
  std::vector<crypto::Certificate> chain = apple_certificate_chain(leaf, profile_certificates);
  return sealwright::CodeSigner(std::move(key), std::move(leaf), std::move(chain));
}

// Strips leading zero digits, not whole bytes: the bytes 0A 1B give "0A1B" and then "A1B". For an
// all-zero serial find_first_not_of returns npos, which min() turns into the text's length, so the
// result is empty.
std::string certificate_serial_hex(const CertificateIdentity& identity) {
  const std::string hex = platform::to_hex(identity.certificate.serial_bytes(), platform::HexCase::Upper);
  return hex.substr(std::min(hex.find_first_not_of('0'), hex.size()));
}

Pkcs12FailureFields pkcs12_failure_fields(const crypto::Certificate& certificate, std::size_t key_der_len,
                                          std::string_view password) {
  Pkcs12FailureFields f;
  f.cert_subject = crypto::name_unicode_text(X509_get_subject_name(certificate.native()));
  f.cert_issuer = crypto::name_unicode_text(X509_get_issuer_name(certificate.native()));
  for (const char32_t c : platform::text::utf8_code_points(f.cert_subject)) {
    if (!f.cert_subject_codepoints.empty()) f.cert_subject_codepoints += ' ';
    // Pads to at least four digits: "A" is written as U+0041. Longer values keep all their digits,
    // and those above U+FFFF also set the flag below.
    f.cert_subject_codepoints += fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
    if (c > 0xFFFF) f.has_non_bmp_subject_chars = true;
  }
  f.cert_der_len = certificate.der().size();
  f.key_der_len = key_der_len;
  // Counts code points, not bytes, so "é" adds one although it takes two bytes in UTF-8. The
  // decoded copy of the password is wiped before returning.
  std::u32string points = platform::text::utf8_code_points(password);
  f.password_char_len = points.size();
  crypto::cleanse(points);
  return f;
}

// The text fields are quoted because names can contain spaces, which also separate the fields.
std::string Pkcs12FailureFields::to_string() const {
  return fmt::format(
      "cert_subject={} cert_issuer={} cert_subject_codepoints={} has_non_bmp_subject_chars={} cert_der_len={} "
      "key_der_len={} password_char_len={}",
      platform::text::debug_quote(cert_subject), platform::text::debug_quote(cert_issuer),
      platform::text::debug_quote(cert_subject_codepoints), has_non_bmp_subject_chars, cert_der_len, key_der_len,
      password_char_len);
}

}  // namespace ambrel::sideload
