/*
 * Turns a .p12 archive and a provisioning profile into a signed application folder. import_p12
 * yields the key and certificate bytes; read_provisioning_profile checks the profile against that
 * certificate, the device and the clock, and leaves a CheckedProfile whose app_id_pattern decides
 * which bundle identifiers can be used. Those identifiers have to be in Info.plist before
 * sign_with_profile runs, because a code signature covers that file. Nothing is kept between
 * calls: later steps take what earlier ones returned. Failures leave as exceptions, except in
 * p12_needs_password and profile_expiration, which turn them into an answer.
 */
#include "corvane/signing/certificate_mode.hpp"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "ambrel/report.hpp"
#include "ambrel/sideload/cert_identity.hpp"
#include "ambrel/sideload/sign.hpp"
#include "corvane/settings/settings.hpp"
#include "corvane/signing/ipa_prep.hpp"
#include "platform/crypto/pkcs12.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace corvane::signing {

namespace stdfs = std::filesystem;
namespace plist = platform::plist;
namespace crypto = platform::crypto;
using ambrel::fail;
using ambrel::with_context;
using platform::text::display_path;
using platform::text::equals_ignoring_ascii_case;

namespace {

platform::Bytes read_whole(const stdfs::path& path) {
  return with_context(fmt::format("reading {}", display_path(path)), [&] { return platform::fs::read_file(path); });
}

// Gives nothing both when the key is absent and when its value isn't a date. The callers differ on
// that: read_provisioning_profile accepts such a profile and leaves expires_at empty, while
// profile_expiration reports no date.
std::optional<std::int64_t> expiration_of(const plist::Dictionary& profile) {
  const plist::Value* value = profile.find("ExpirationDate");
  if (!value || !value->as_date()) return std::nullopt;
  return value->as_date()->unix_seconds();
}

bool lists_certificate(const plist::Dictionary& profile, std::span<const std::uint8_t> certificate) {
  const plist::Array* certificates = profile.get_array("DeveloperCertificates");
  if (!certificates) return false;
  // Certificates are compared as raw DER, byte for byte. The four-iterator std::equal compares
  // lengths too, so a certificate that is only the beginning of the other doesn't match; entries
  // that aren't data are passed over.
  return std::any_of(certificates->begin(), certificates->end(), [&](const plist::Value& entry) {
    const platform::Bytes* der = entry.as_data();
    return der && std::equal(der->begin(), der->end(), certificate.begin(), certificate.end());
  });
}

bool provisions_device(const plist::Dictionary& profile, const device::Device& device) {
  // A profile for all devices needn't carry a device list, so this flag is looked at first; the
  // other way round such a profile would be refused for lack of a list.
  if (profile.get_bool("ProvisionsAllDevices") == true) return true;
  const plist::Array* devices = profile.get_array("ProvisionedDevices");
  if (!devices) return false;
  return std::any_of(devices->begin(), devices->end(), [&](const plist::Value& entry) {
    const std::string* udid = entry.as_string();
    return udid && equals_ignoring_ascii_case(*udid, device.udid);
  });
}

crypto::Certificate decode_certificate(std::string message, std::span<const std::uint8_t> der) {
  return with_context(std::move(message), [&] { return crypto::Certificate::from_der(der); });
}

}  // namespace

P12Identity import_p12(const stdfs::path& path, std::string_view password) {
  const platform::Bytes bytes = read_whole(path);
  crypto::Pkcs12Contents contents = with_context("couldn't open the .p12 (wrong password?)",
                                                 [&] { return crypto::read_pkcs12(bytes, password); });
  if (!contents.key || !contents.certificate) fail("the .p12 has no private key with a certificate");
  const crypto::Secret<platform::Bytes> key(contents.key->to_pkcs8_der());
  return P12Identity{crypto::SecretString(std::span<const std::uint8_t>(key.get())), contents.certificate->der()};
}

bool p12_needs_password(const stdfs::path& path) {
  platform::Bytes bytes;
  try {
    bytes = platform::fs::read_file(path);
  } catch (...) {
    return false;  // the install itself says what is wrong with the file
  }
  try {
    (void)crypto::read_pkcs12(bytes, "");
    return false;
  } catch (...) {
    return true;
  }
}

CheckedProfile read_provisioning_profile(const stdfs::path& path, std::span<const std::uint8_t> certificate,
                                         const device::Device& device) {
  return read_provisioning_profile(path, certificate, device, static_cast<std::int64_t>(settings::unix_time_now()));
}

CheckedProfile read_provisioning_profile(const stdfs::path& path, std::span<const std::uint8_t> certificate,
                                         const device::Device& device, std::int64_t now) {
  CheckedProfile out;
  out.bytes = read_whole(path);
  out.decoded =
      with_context("not a provisioning profile", [&] { return sealwright::decode_provisioning_profile(out.bytes); });
  const plist::Dictionary& profile = out.decoded.plist;
  const std::string* own_name = profile.get_string("Name");
  const std::string name = own_name ? *own_name : "the profile";

  if (!lists_certificate(profile, certificate)) fail(fmt::format("{} doesn't include the certificate in the .p12", name));
  if (const auto expires = expiration_of(profile)) {
    // With now at 1000, a date of 1000 is refused and 1001 is accepted. For a now of zero or later
    // this leaves only positive dates, so the cast below to an unsigned type can't wrap.
    if (*expires <= now) fail(fmt::format("{} has expired", name));
    out.expires_at = static_cast<std::uint64_t>(*expires);
  }
  if (!provisions_device(profile, device)) {
    fail(fmt::format("{} doesn't include {} ({})", name, device.name, device.udid));
  }
  const std::string* app_id = out.decoded.entitlements.get_string("application-identifier");
  if (!app_id) fail("the profile has no application-identifier");
  const std::string team_prefix = out.decoded.team_identifier + ".";
  // With team ABCDE12345, "ABCDE12345.com.example.app" becomes "com.example.app" and
  // "ABCDE12345.*" becomes "*". The prefix compared includes the dot, and an identifier that
  // starts with anything else is kept whole.
  out.app_id_pattern = app_id->starts_with(team_prefix) ? app_id->substr(team_prefix.size()) : *app_id;
  return out;
}

void check_development_certificate(std::span<const std::uint8_t> certificate, const sealwright::DecodedProfile& profile,
                                   std::string_view label) {
  const crypto::Certificate cert = decode_certificate("reading the certificate", certificate);
  std::unique_ptr<ASN1_OBJECT, crypto::Deleter<ASN1_OBJECT_free>> oid(
      OBJ_txt2obj(std::string(DEVELOPMENT_CERTIFICATE_OID).c_str(), 1));
  // Given -1, X509_get_ext_by_OBJ searches from the first extension. It returns an index, so 0
  // means found and only a negative result means absent.
  if (!oid || X509_get_ext_by_OBJ(cert.native(), oid.get(), -1) < 0) {
    fail(fmt::format("only development certificates work (Apple Development or iPhone Developer): {} is a "
                     "distribution or Developer ID certificate",
                     cert.subject_text()));
  }
  if (profile.entitlements.get_bool("get-task-allow") != true) {
    fail(fmt::format("{} doesn't allow get-task-allow: Halvex needs a development provisioning profile", label));
  }
}

bool profile_covers(const CheckedProfile& profile, std::string_view bundle_id) {
  const std::string_view pattern = profile.app_id_pattern;
  // The star is dropped and the rest is a plain prefix: "com.example.*" covers "com.example.app"
  // but not "com.example", and "*" alone leaves an empty prefix that covers every identifier. An
  // explicit pattern must match exactly, letter case included.
  if (!pattern.empty() && pattern.back() == '*') return bundle_id.starts_with(pattern.substr(0, pattern.size() - 1));
  return bundle_id == pattern;
}

std::string choose_bundle_id(const CheckedProfile& profile) {
  if (profile_covers(profile, device::HALVEX_BUNDLE_ID)) return std::string(device::HALVEX_BUNDLE_ID);
  // A wildcard that gets this far doesn't cover Halvex's identifier, and it isn't itself an
  // identifier to install under. An explicit App ID is one, so it is returned as it stands.
  if (profile.app_id_pattern.ends_with('*')) {
    fail(fmt::format("the profile's App ID ({}) can't be used for Halvex", profile.app_id_pattern));
  }
  return profile.app_id_pattern;
}

stdfs::path extension_dir(const stdfs::path& app_dir) {
  return app_dir / "PlugIns" / (std::string(ROZEDUVURUR) + ".appex");
}

std::optional<std::string> extension_bundle_id(const stdfs::path& app_dir, const CheckedProfile& profile,
                                               std::string_view bundle_id) {
  std::error_code ec;
  // The error_code overload answers false for a missing folder or a failed lookup instead of
  // throwing, so both count as having no extension.
  if (!stdfs::is_directory(extension_dir(app_dir), ec)) return std::nullopt;
  std::string id = fmt::format("{}.{}", bundle_id, ROZEDUVURUR);
  // A profile that names bundle_id explicitly can't also equal this longer identifier, so an
  // application with the extension needs a wildcard such as "*".
  if (!profile_covers(profile, id)) {
    fail(fmt::format("Halvex's {} extension ({}) isn't covered by the profile ({}): pick a wildcard profile",
                     ROZEDUVURUR, id, profile.app_id_pattern));
  }
  return id;
}

void set_bundle_identifier(const stdfs::path& bundle, const std::string& bundle_id) {
  const stdfs::path path = bundle / "Info.plist";
  plist::Dictionary info = with_context(fmt::format("reading {}", display_path(path)),
                                        [&] { return plist::parse_dictionary(platform::fs::read_file(path)); });
  info.set("CFBundleIdentifier", bundle_id);
  with_context(fmt::format("writing {}", display_path(path)), [&] { write_plist_binary_file(path, info); });
}

sealwright::CodeSigner make_signing_identity(std::span<const std::uint8_t> private_key,
                                             std::span<const std::uint8_t> certificate,
                                             std::span<const platform::Bytes> profile_certificates) {
  crypto::PrivateKey key = sealwright::rsa_private_key_from_der(private_key);
  crypto::Certificate leaf = decode_certificate("failed to decode signer certificate", certificate);
  return ambrel::sideload::apple_code_signer(std::move(key), std::move(leaf), profile_certificates);
}

plist::Dictionary entitlements_for(const CheckedProfile& profile, std::string_view bundle_id) {
  // Works on a copy, so one profile can serve the main bundle and the extension in turn. A
  // wildcard entitlement such as "ABCDE12345.*" becomes the concrete "ABCDE12345.com.example.app"
  // for the bundle being signed.
  plist::Dictionary entitlements = profile.decoded.entitlements;
  entitlements.set("application-identifier", fmt::format("{}.{}", profile.decoded.team_identifier, bundle_id));
  return entitlements;
}

void sign_with_profile(const stdfs::path& app_dir, const CheckedProfile& profile, const sealwright::CodeSigner& signer,
                       const std::string& bundle_id, const std::optional<std::string>& extension_id) {
  std::vector<ambrel::sideload::NestedSigning> nested;
  if (extension_id) nested.push_back({*extension_id, entitlements_for(profile, *extension_id), profile.bytes});
  with_context("signing Halvex", [&] {
    ambrel::sideload::sign_bundle_folder(app_dir, profile.decoded.team_identifier, signer,
                                         entitlements_for(profile, bundle_id), profile.bytes, nested);
  });
}

std::optional<std::uint64_t> profile_expiration(const stdfs::path& path) {
  try {
    const auto expires = expiration_of(sealwright::decode_provisioning_profile(platform::fs::read_file(path)).plist);
    // A date before 1970 is negative, and -1 cast to the unsigned type would read as
    // 18446744073709551615, an expiry that practically never comes.
    if (!expires || *expires < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*expires);
  } catch (...) {
    return std::nullopt;
  }
}

bool is_personal_team(const ambrel::dev::DeveloperTeam& team) {
  // The name is matched in this exact letter case, the type in any. A team with neither field
  // doesn't count as personal.
  if (team.name && team.name->find("Personal Team") != std::string::npos) return true;
  return team.type && equals_ignoring_ascii_case(*team.type, "free");
}

bool is_personal_team(const worker::SignedInAccount& account) { return is_personal_team(account.team); }

}  // namespace corvane::signing
