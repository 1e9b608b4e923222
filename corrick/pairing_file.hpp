#pragma once
// A device's pairing record as the usbmuxd daemon keeps it: the certificates and keys
// exchanged when the user tapped "Trust", and the host's identifiers.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corrick/error.hpp"
#include "platform/plist/value.hpp"

namespace corrick {

// The record as it arrives: every certificate value as stored (PEM, base64 or DER).
struct RawPairingFile {
  platform::plist::Bytes device_certificate;
  platform::plist::Bytes host_private_key;
  platform::plist::Bytes host_certificate;
  platform::plist::Bytes root_private_key;
  platform::plist::Bytes root_certificate;
  std::string system_buid;
  std::string host_id;
  std::optional<platform::plist::Bytes> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;

  // Reads the record's dictionary; unknown keys are skipped; a missing required key or a
  // value of the wrong type throws platform::plist::ParseError naming the key.
  static RawPairingFile from_value(const platform::plist::Value& value);
};

struct PairingFile {
  platform::plist::Bytes device_certificate;  // DER
  platform::plist::Bytes host_private_key;    // PEM text exactly as stored
  platform::plist::Bytes host_certificate;    // DER
  platform::plist::Bytes root_private_key;    // PEM text exactly as stored
  platform::plist::Bytes root_certificate;    // DER
  std::string system_buid;
  std::string host_id;
  std::optional<platform::plist::Bytes> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;

  // Reads a record from its property-list bytes (XML or binary). Every failure is
  // CorrickError::UnexpectedResponse, after a WARN line under corrick::pairing_file.
  static PairingFile from_bytes(std::span<const std::uint8_t> bytes);
  // Converts the certificates to DER; throws platform::tls::PemError (bad base64, no end
  // line, no CERTIFICATE section) for the first one that fails.
  static PairingFile from_raw(RawPairingFile raw);
};

// A certificate value as PEM text: unchanged when it already has BEGIN and END lines,
// else base64 text (line breaks and blanks removed) or raw bytes (base64-encoded) wrapped
// in 64-character lines between CERTIFICATE header and footer lines.
std::string ensure_pem_certificate(std::span<const std::uint8_t> bytes);

// The DER content of the first CERTIFICATE section of a PEM text.
platform::plist::Bytes read_pem_certificate(std::string_view pem);

}  // namespace corrick
