#include "corrick/error.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/text/quote.hpp"

namespace corrick {
namespace {

struct AfcEntry {
  AfcError code;
  std::string_view name;
  std::string_view text;
};

constexpr std::array<AfcEntry, 31> afc_table{{
    {AfcError::Success, "Success", "Success"},
    {AfcError::UnknownError, "UnknownError", "Unknown error"},
    {AfcError::OpHeaderInvalid, "OpHeaderInvalid", "Operation header invalid"},
    {AfcError::NoResources, "NoResources", "No resources available"},
    {AfcError::ReadError, "ReadError", "Read error"},
    {AfcError::WriteError, "WriteError", "Write error"},
    {AfcError::UnknownPacketType, "UnknownPacketType", "Unknown packet type"},
    {AfcError::InvalidArg, "InvalidArg", "Invalid argument"},
    {AfcError::ObjectNotFound, "ObjectNotFound", "Object not found"},
    {AfcError::ObjectIsDir, "ObjectIsDir", "Object is a directory"},
    {AfcError::PermDenied, "PermDenied", "Permission denied"},
    {AfcError::ServiceNotConnected, "ServiceNotConnected", "Service not connected"},
    {AfcError::OpTimeout, "OpTimeout", "Operation timed out"},
    {AfcError::TooMuchData, "TooMuchData", "Too much data"},
    {AfcError::EndOfData, "EndOfData", "End of data"},
    {AfcError::OpNotSupported, "OpNotSupported", "Operation not supported"},
    {AfcError::ObjectExists, "ObjectExists", "Object already exists"},
    {AfcError::ObjectBusy, "ObjectBusy", "Object is busy"},
    {AfcError::NoSpaceLeft, "NoSpaceLeft", "No space left"},
    {AfcError::OpWouldBlock, "OpWouldBlock", "Operation would block"},
    {AfcError::IoError, "IoError", "I/O error"},
    {AfcError::OpInterrupted, "OpInterrupted", "Operation interrupted"},
    {AfcError::OpInProgress, "OpInProgress", "Operation in progress"},
    {AfcError::InternalError, "InternalError", "Internal error"},
    {AfcError::MuxError, "MuxError", "Multiplexer error"},
    {AfcError::NoMem, "NoMem", "Out of memory"},
    {AfcError::NotEnoughData, "NotEnoughData", "Not enough data"},
    {AfcError::DirNotEmpty, "DirNotEmpty", "Directory not empty"},
    {AfcError::UnknownOpcode, "UnknownOpcode", "Unknown AFC opcode"},
    {AfcError::InvalidMagic, "InvalidMagic", "Invalid AFC magic"},
    {AfcError::MissingAttribute, "MissingAttribute", "Missing file attribute"},
}};

const AfcEntry& afc_entry(AfcError e) {
  for (const auto& entry : afc_table) {
    if (entry.code == e) return entry;
  }
  return afc_table[1];  // a value outside the table is shown as UnknownError
}

constexpr std::array<std::string_view, CorrickError::kind_count> kind_names{
    "Socket",
    "PemParseFailed",
    "Tls",
    "TlsBuilderFailed",
    "Timeout",
    "Plist",
    "Utf8",
    "Utf8Error",
    "Json",
    "AddrParseError",
    "NotEnoughBytes",
    "IntegerOverflow",
    "UnexpectedResponse",
    "GetProhibited",
    "UnknownErrorType",
    "InternalError",
    "SessionInactive",
    "InvalidHostID",
    "NoEstablishedConnection",
    "NotFound",
    "ServiceNotFound",
    "DeviceNotFound",
    "DeviceLocked",
    "DeveloperModeNotEnabled",
    "UnsupportedWatchKey",
    "MalformedCommand",
    "CanceledByUser",
    "BadBuildManifest",
    "ImageNotMounted",
    "FfiInvalidArg",
    "FfiInvalidString",
    "FfiBufferTooSmall",
    "InvalidArgument",
    "Heartbeat",
    "CdTunnel",
    "Usbmuxd",
    "RemotePairing",
    "Xpc",
    "Afc",
    "InstallationProxy",
    "ApplicationVerificationFailed",
};

// Display texts of the kinds whose text does not depend on the payload; empty where it does.
constexpr std::array<std::string_view, CorrickError::kind_count> fixed_texts{
    "device socket io failed",
    "PEM parse failed",
    "TLS error",
    "TLS verification build failed",
    "Operation Timeout",
    "io on plist",
    "can't convert bytes to utf8",
    "failed to parse bytes as valid utf8",
    "JSON serialization failed",
    "cannot parse string as IpAddr",
    "",
    "integer overflow",
    "",
    "this request was prohibited",
    "",
    "internal error",
    "no SSL session is active",
    "device does not have pairing file",
    "no established connection",
    "not found",
    "service not found",
    "device not found",
    "device locked",
    "Developer mode is not enabled",
    "unsupported watch key",
    "malformed command",
    "canceled by user",
    "bad build manifest",
    "image not mounted",
    "invalid arguments were passed",
    "invalid string was passed",
    "",
    "invalid argument passed",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
};

constexpr std::array<std::string_view, 10> xpc_texts{
    "unknown HTTP/2 frame type",
    "unknown HTTP/2 setting",
    "uninitialized HTTP/2 stream id",
    "unknown XPC type",
    "malformed XPC message",
    "invalid XPC magic",
    "unexpected XPC version",
    "invalid C string",
    "HTTP/2 stream reset",
    "HTTP/2 go away",
};
constexpr std::array<std::string_view, 7> remote_pairing_texts{
    "unknown TLV type",
    "malformed TLV",
    "pairing rejected",
    "base64 decode failed",
    "pair verify failed",
    "SRP authentication failed",
    "ChaCha encryption failed",
};
constexpr std::array<std::string_view, 2> heartbeat_names{"SleepyTime", "Timeout"};
constexpr std::array<std::string_view, 2> heartbeat_texts{"device went to sleep", "heartbeat timeout"};
constexpr std::array<std::string_view, 3> cd_tunnel_names{"PacketTooShort", "InvalidMagic", "SizeMismatch"};
constexpr std::array<std::string_view, 3> cd_tunnel_texts{
    "CDTunnel packet too short", "CDTunnel packet invalid magic", "proclaimed packet size does not match actual size"};
constexpr std::array<std::string_view, 10> xpc_names{
    "UnknownFrame",   "UnknownHttpSetting", "UninitializedStreamId", "UnknownXpcType",  "MalformedXpc",
    "InvalidXpcMagic", "UnexpectedXpcVersion", "InvalidCString",      "HttpStreamReset", "HttpGoAway"};
constexpr std::array<std::string_view, 7> remote_pairing_names{
    "UnknownTlv", "MalformedTlv", "PairingRejected", "Base64DecodeError", "PairVerifyFailed", "SrpAuthFailed",
    "ChachaEncryption"};

template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& table, E e) {
  return table.at(static_cast<std::size_t>(e));
}

// The display text of a payload-dependent kind.
std::string payload_text(CorrickError::Kind kind, const CorrickError::Payload& p) {
  using K = CorrickError::Kind;
  if (std::holds_alternative<std::monostate>(p)) return std::string(fixed_texts.at(static_cast<std::size_t>(kind)));
  switch (kind) {
    case K::NotEnoughBytes: {
      auto s = std::get<CorrickError::Sizes>(p);
      return fmt::format("not enough bytes, expected {}, got {}", s.second, s.first);
    }
    case K::FfiBufferTooSmall: {
      auto s = std::get<CorrickError::Sizes>(p);
      return fmt::format("buffer passed is too small - needs {}, got {}", s.first, s.second);
    }
    case K::UnexpectedResponse:
      return fmt::format("unexpected response from device: {}", std::get<std::string>(p));
    case K::UnknownErrorType:
      return fmt::format("unknown error `{}` returned from device", std::get<std::string>(p));
    case K::ApplicationVerificationFailed:
      return fmt::format("Application verification failed: {}", std::get<std::string>(p));
    case K::Heartbeat: return std::string(pick(heartbeat_texts, std::get<HeartbeatError>(p)));
    case K::CdTunnel: return std::string(pick(cd_tunnel_texts, std::get<CdTunnelError>(p)));
    case K::Usbmuxd: return std::get<UsbmuxdError>(p).display();
    case K::RemotePairing: return std::string(remote_pairing_error_text(std::get<RemotePairingError>(p)));
    case K::Xpc: return std::string(xpc_error_text(std::get<XpcError>(p)));
    case K::Afc: return fmt::format("afc error: {}", afc_error_text(std::get<AfcError>(p)));
    case K::InstallationProxy: return std::get<InstallationProxyError>(p).display();
    default: return std::string(fixed_texts.at(static_cast<std::size_t>(kind)));
  }
}

std::string payload_debug(const CorrickError::Payload& p) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const boost::system::error_code& ec) const {
      return fmt::format("{}:{} {}", ec.category().name(), ec.value(), platform::text::debug_quote(ec.message()));
    }
    std::string operator()(const std::string& s) const { return platform::text::debug_quote(s); }
    std::string operator()(const CorrickError::Sizes& s) const { return fmt::format("{}, {}", s.first, s.second); }
    std::string operator()(HeartbeatError e) const { return std::string(pick(heartbeat_names, e)); }
    std::string operator()(CdTunnelError e) const { return std::string(pick(cd_tunnel_names, e)); }
    std::string operator()(const UsbmuxdError& e) const { return e.debug(); }
    std::string operator()(RemotePairingError e) const { return std::string(pick(remote_pairing_names, e)); }
    std::string operator()(XpcError e) const { return std::string(pick(xpc_names, e)); }
    std::string operator()(AfcError e) const { return std::string(afc_error_name(e)); }
    std::string operator()(const InstallationProxyError& e) const { return e.debug(); }
  };
  return std::visit(Visitor{}, p);
}

}  // namespace

std::string UsbmuxdError::display() const {
  switch (kind_) {
    case Kind::ConnectionRefused: return "device refused connection";
    case Kind::BadCommand: return "bad command";
    case Kind::BadDevice: return "bad device";
    case Kind::BadVersion: return "usb bad version";
    case Kind::MissingField: return fmt::format("request missing required field: {}", text_);
    case Kind::UnexpectedFieldType: return fmt::format("request field had an unexpected type: {}", text_);
    case Kind::UnknownMessageType: return fmt::format("unknown or unsupported MessageType: {}", text_);
  }
  return {};
}

std::string UsbmuxdError::debug() const {
  static constexpr std::array<std::string_view, 7> names{
      "ConnectionRefused", "BadCommand", "BadDevice", "BadVersion",
      "MissingField",      "UnexpectedFieldType", "UnknownMessageType"};
  auto name = pick(names, kind_);
  if (kind_ < Kind::MissingField) return std::string(name);
  return fmt::format("{}({})", name, platform::text::debug_quote(text_));
}

std::string_view afc_error_name(AfcError e) { return afc_entry(e).name; }
std::string_view afc_error_text(AfcError e) { return afc_entry(e).text; }

std::optional<AfcError> afc_error_from_status(std::uint64_t status) {
  if (status == 0) return std::nullopt;
  if ((status >= 2 && status <= 23) || (status >= 30 && status <= 36)) return static_cast<AfcError>(status);
  return AfcError::UnknownError;
}

std::string InstallationProxyError::display() const {
  if (kind_ == Kind::OperationFailed) return fmt::format("installation proxy operation failed: {}", text_);
  return fmt::format("malformed package archive: {}", text_);
}

std::string InstallationProxyError::debug() const {
  return fmt::format("{}({})", kind_ == Kind::OperationFailed ? "OperationFailed" : "MalformedPackageArchive",
                     platform::text::debug_quote(text_));
}

std::string_view xpc_error_text(XpcError e) { return pick(xpc_texts, e); }
std::string_view remote_pairing_error_text(RemotePairingError e) { return pick(remote_pairing_texts, e); }

std::string_view kind_name(CorrickError::Kind kind) { return kind_names.at(static_cast<std::size_t>(kind)); }

CorrickError::CorrickError(Kind kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)), display_(payload_text(kind_, payload_)) {}

// The payload a kind gets when it is made without one, so that every kind has a
// payload of its own type.
static CorrickError::Payload default_payload(CorrickError::Kind kind) {
  using K = CorrickError::Kind;
  switch (kind) {
    case K::Socket: return boost::system::error_code();
    case K::PemParseFailed:
    case K::Tls:
    case K::TlsBuilderFailed:
    case K::Plist:
    case K::Utf8:
    case K::Json:
    case K::AddrParseError:
    case K::UnexpectedResponse:
    case K::UnknownErrorType:
    case K::InternalError:
    case K::ApplicationVerificationFailed: return std::string();
    case K::NotEnoughBytes:
    case K::FfiBufferTooSmall: return CorrickError::Sizes{};
    case K::Heartbeat: return HeartbeatError::Timeout;
    case K::CdTunnel: return CdTunnelError::PacketTooShort;
    case K::Usbmuxd: return UsbmuxdError(UsbmuxdError::Kind::BadCommand);
    case K::RemotePairing: return RemotePairingError::UnknownTlv;
    case K::Xpc: return XpcError::UnknownFrame;
    case K::Afc: return AfcError::UnknownError;
    case K::InstallationProxy: return InstallationProxyError(InstallationProxyError::Kind::OperationFailed, "");
    default: return std::monostate{};
  }
}

CorrickError::CorrickError(Kind kind) : CorrickError(kind, default_payload(kind)) {}

CorrickError CorrickError::socket(const boost::system::error_code& ec) { return CorrickError(Kind::Socket, ec); }
CorrickError CorrickError::socket(std::error_code ec) {
  const auto& category =
      ec.category() == std::system_category() ? boost::system::system_category() : boost::system::generic_category();
  return CorrickError(Kind::Socket, boost::system::error_code(ec.value(), category));
}
CorrickError CorrickError::with_text(Kind kind, std::string text) {
  // A kind whose payload is not a text keeps its own payload type.
  if (!std::holds_alternative<std::string>(default_payload(kind))) return CorrickError(kind);
  return CorrickError(kind, std::move(text));
}
CorrickError CorrickError::not_enough_bytes(std::size_t received, std::size_t expected) {
  return CorrickError(Kind::NotEnoughBytes, Sizes{received, expected});
}
CorrickError CorrickError::ffi_buffer_too_small(std::size_t needed, std::size_t got) {
  return CorrickError(Kind::FfiBufferTooSmall, Sizes{needed, got});
}
CorrickError CorrickError::heartbeat(HeartbeatError e) { return CorrickError(Kind::Heartbeat, e); }
CorrickError CorrickError::cd_tunnel(CdTunnelError e) { return CorrickError(Kind::CdTunnel, e); }
CorrickError CorrickError::usbmuxd(UsbmuxdError e) { return CorrickError(Kind::Usbmuxd, std::move(e)); }
CorrickError CorrickError::remote_pairing(RemotePairingError e) { return CorrickError(Kind::RemotePairing, e); }
CorrickError CorrickError::xpc(XpcError e) { return CorrickError(Kind::Xpc, e); }
CorrickError CorrickError::afc(AfcError e) { return CorrickError(Kind::Afc, e); }
CorrickError CorrickError::installation_proxy(InstallationProxyError e) {
  return CorrickError(Kind::InstallationProxy, std::move(e));
}

std::optional<std::string> CorrickError::cause() const {
  switch (kind_) {
    case Kind::Socket:
    case Kind::PemParseFailed:
    case Kind::Tls:
    case Kind::TlsBuilderFailed:
    case Kind::Plist:
    case Kind::Utf8:
    case Kind::Json:
    case Kind::AddrParseError:
      if (auto ec = io_error()) return ec->message();
      if (auto t = text()) return *t;
      return std::nullopt;
    case Kind::Afc:
      if (auto e = afc_error()) return std::string(afc_error_text(*e));
      return std::nullopt;
    case Kind::InstallationProxy:
      if (auto e = installation_proxy_error(); e && e->kind() == InstallationProxyError::Kind::MalformedPackageArchive) {
        return e->text();
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::string CorrickError::full_text() const {
  auto c = cause();
  return c ? fmt::format("{}: {}", display_, *c) : display_;
}

std::string CorrickError::debug() const {
  if (std::holds_alternative<std::monostate>(payload_)) return std::string(kind_name(kind_));
  return fmt::format("{}({})", kind_name(kind_), payload_debug(payload_));
}

std::optional<CorrickError> map_device_error(std::string_view error, const platform::plist::Dictionary& reply) {
  using K = CorrickError::Kind;
  auto string_or = [&](std::string_view key, std::string_view fallback) {
    const std::string* s = reply.get_string(key);
    return s ? *s : std::string(fallback);
  };
  if (error.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) return CorrickError(K::CanceledByUser);
  if (error.find("Developer mode is not enabled.") != std::string_view::npos) {
    return CorrickError(K::DeveloperModeNotEnabled);
  }
  if (error == "DeviceLocked") return CorrickError(K::DeviceLocked);
  if (error == "GetProhibited") return CorrickError(K::GetProhibited);
  if (error == "InvalidHostID") return CorrickError(K::InvalidHostID);
  if (error == "InternalError") {
    std::string detail = string_or("DetailedError", "No context");
    if (detail.find("There is no matching entry in the device map for") != std::string::npos) {
      return CorrickError(K::ImageNotMounted);
    }
    return CorrickError::with_text(K::InternalError, std::move(detail));
  }
  if (error == "SessionInactive") return CorrickError(K::SessionInactive);
  if (error == "MalformedCommand") return CorrickError(K::MalformedCommand);
  if (error == "UnsupportedWatchKey") return CorrickError(K::UnsupportedWatchKey);
  if (error == "ApplicationVerificationFailed") {
    return CorrickError::with_text(K::ApplicationVerificationFailed, string_or("ErrorDescription", "No context"));
  }
  return std::nullopt;
}

CorrickError device_error_from_reply(std::string_view error, const platform::plist::Dictionary& reply) {
  if (auto mapped = map_device_error(error, reply)) return std::move(*mapped);
  const std::string* description = reply.get_string("ErrorDescription");
  std::string text = description ? fmt::format("{} ({})", error, *description) : std::string(error);
  return CorrickError::with_text(CorrickError::Kind::UnknownErrorType, std::move(text));
}

}  // namespace corrick
