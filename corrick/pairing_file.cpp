/*
 * Turns the bytes of a property-list pairing record into a PairingFile with decoded certificates.
 * The data passes through two stages: RawPairingFile::from_value takes the fields out of the
 * parsed dictionary, then PairingFile::from_raw brings each certificate to PEM text and decodes
 * it. Inner steps report trouble by throwing property-list or PEM errors, which from_bytes logs
 * and replaces with a CorrickError.
 */
#include "corrick/pairing_file.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/bytes.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/record.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/utf8.hpp"
#include "platform/tls/pem.hpp"

namespace corrick {
namespace plist = platform::plist;

namespace {

constexpr std::string_view kPairingFileLogTarget = "corrick::pairing_file";

// Handed to KeyReader as its fault handler, and it throws on both paths. string_field has no
// return after read.refuse and depends on that. For a fault other than Missing, found is
// dereferenced, so whoever reports a wrong kind has to supply the value.
void refuse(const plist::KeyFault& fault) {
  if (fault.why == plist::KeyFault::Why::Missing) throw plist::ParseError(fmt::format("missing key {}", fault.key));
  throw plist::ParseError(
      fmt::format("{} is {}, expected {}", fault.key, fault.found->kind_name(), plist::kind_name(fault.wanted)));
}

// A string, or data whose bytes are valid UTF-8.
std::string string_field(const plist::KeyReader& read, const plist::Value& v, std::string_view key) {
  if (const std::string* s = v.as_string()) return *s;
  if (const plist::Bytes* b = v.as_data(); b && platform::text::is_valid_utf8(*b)) return std::string(b->begin(), b->end());
  read.refuse(plist::KeyFault::Why::WrongKind, key, plist::Want::String, &v);
}

std::string string_field(const plist::KeyReader& read, std::string_view key) {
  return string_field(read, read.value(key, plist::Want::String), key);
}

// Base64 symbols, padding and white space only: text that is worth wrapping as PEM.
bool is_base64_text(std::string_view text) {
  // all_of is true for an empty range, so empty text counts as Base64. Only the characters are
  // checked, not the length or the place of the padding.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return platform::text::base64_digit(c) >= 0 || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\f' ||
           c == '\r';
  });
}

}  // namespace

RawPairingFile RawPairingFile::from_value(const plist::Value& value) {
  const plist::Dictionary* d = value.as_dict();
  if (!d) throw plist::ParseError(fmt::format("pairing record is {}, expected Dictionary", value.kind_name()));
  const plist::KeyReader read(*d, refuse);
  RawPairingFile raw;
  raw.device_certificate = read.data("DeviceCertificate");
  raw.host_private_key = read.data("HostPrivateKey");
  raw.host_certificate = read.data("HostCertificate");
  raw.root_private_key = read.data("RootPrivateKey");
  raw.root_certificate = read.data("RootCertificate");
  raw.system_buid = string_field(read, "SystemBUID");
  raw.host_id = string_field(read, "HostID");
  // EscrowBag and UDID may be absent, and the field then keeps its initial value. A UDID that is
  // present but is neither a string nor UTF-8 data is still refused.
  if (const plist::Bytes* bag = read.optional_data("EscrowBag")) raw.escrow_bag = *bag;
  raw.wifi_mac_address = string_field(read, "WiFiMACAddress");
  if (const plist::Value* v = d->find("UDID")) raw.udid = string_field(read, *v, "UDID");
  return raw;
}

std::string ensure_pem_certificate(std::span<const std::uint8_t> bytes) {
  const bool utf8 = platform::text::is_valid_utf8(bytes);
  std::string_view text = platform::as_text(bytes);
  if (utf8 && text.find("-----BEGIN") != std::string_view::npos && text.find("-----END") != std::string_view::npos) {
    return std::string(text);
  }
  std::string body;
  // A DER certificate usually begins with the bytes 30 82, which are not valid UTF-8, so it goes
  // to the encoding branch. Text that is already Base64 must not be encoded a second time.
  if (utf8 && is_base64_text(text)) {
    for (char c : text) {
      if (c != '\n' && c != '\r' && c != ' ') body += c;
    }
  } else {
    body = platform::text::base64_encode(bytes);
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  if (body.empty()) pem += '\n';
  // substr stops at the end of the body, so 100 symbols give one line of 64 and one of 36.
  for (std::size_t i = 0; i < body.size(); i += 64) {
    pem += body.substr(i, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----";
  return pem;
}

plist::Bytes read_pem_certificate(std::string_view pem) {
  static constexpr std::string_view labels[] = {"CERTIFICATE"};
  return platform::tls::first_pem_section(pem, labels).der;
}

// Only the certificates are decoded; the private keys are moved over just as the record held them.
PairingFile PairingFile::from_raw(RawPairingFile raw) {
  PairingFile p;
  p.device_certificate = read_pem_certificate(ensure_pem_certificate(raw.device_certificate));
  p.host_certificate = read_pem_certificate(ensure_pem_certificate(raw.host_certificate));
  p.root_certificate = read_pem_certificate(ensure_pem_certificate(raw.root_certificate));
  p.host_private_key = std::move(raw.host_private_key);
  p.root_private_key = std::move(raw.root_private_key);
  p.system_buid = std::move(raw.system_buid);
  p.host_id = std::move(raw.host_id);
  p.escrow_bag = std::move(raw.escrow_bag);
  p.wifi_mac_address = std::move(raw.wifi_mac_address);
  p.udid = std::move(raw.udid);
  return p;
}

PairingFile PairingFile::from_bytes(std::span<const std::uint8_t> bytes) {
  RawPairingFile raw;
  try {
    raw = RawPairingFile::from_value(plist::parse(bytes));
  } catch (const std::exception& e) {
    LOG_WARN(kPairingFileLogTarget, "Unable to convert bytes to raw pairing file: ParseError({:?})",
             std::string_view(e.what()));
    throw CorrickError::unexpected_response("failed to parse raw pairing file from bytes");
  }
  // A separate try block gives PEM failures their own message. Only PemError is caught here, so
  // another exception from from_raw passes to the caller unchanged.
  try {
    return from_raw(std::move(raw));
  } catch (const platform::tls::PemError& e) {
    LOG_WARN(kPairingFileLogTarget, "Unable to convert raw pairing file into pairing file: PemError({:?})",
             std::string_view(e.what()));
    throw CorrickError::unexpected_response("failed to convert raw pairing file into pairing file");
  }
}

}  // namespace corrick
