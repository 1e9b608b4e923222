/*
 * Builds the display text, debug form and cause of the device library's errors from constant
 * tables, and turns a device's error reply into a typed error. A kind's row in kind_table decides
 * its payload type, its wording and whether the payload is exposed as a cause; the smaller tables
 * do the same job for the nested error types. The constructors pair a kind with a payload and
 * format the display text once, and cause(), full_text() and debug() work from the stored members
 * afterwards. Replies enter through device_error_from_reply, which tries map_device_error first
 * and falls back to UnknownErrorType.
 */
#include "corrick/error.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/error/kinds.hpp"
#include "platform/text/quote.hpp"

namespace corrick {
namespace {

// AFC's codes leave a gap (24 to 29), so its rows are looked up by scanning.
constexpr std::array<platform::error::KindRow<AfcError>, 31> afc_table{{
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

// The returned reference points into the constant table, so it stays valid for the whole run. Code
// 33 shows why the code cannot serve as the index: the DirNotEmpty row sits at index 27, because
// the gap takes up no rows.
const platform::error::KindRow<AfcError>& afc_entry(AfcError e) {
  for (const auto& entry : afc_table) {
    if (entry.kind == e) return entry;
  }
  // The index is fixed, so UnknownError has to stay the second row of afc_table; a row put before
  // it would change the fallback.
  return afc_table[1];  // a value outside the table is shown as UnknownError
}

using platform::error::KindRow;
using platform::error::row_of;
using platform::error::rows_in_order;
using K = CorrickError::Kind;

// What a kind's payload is; it decides the payload a kind gets when made without one.
enum class Carries { Nothing, IoError, Text, Sizes, Heartbeat, CdTunnel, Usbmuxd, RemotePairing, Xpc, Afc, InstallationProxy };

// One row of kind_table. The text and the payload have to agree: a text with "{1}" needs Sizes,
// because the other payloads are formatted with a single argument and fmt throws when a
// placeholder has no argument.
struct KindEntry {
  CorrickError::Kind kind;
  std::string_view name;
  // The display text: "{}" stands for the payload's own text, "{0}" and "{1}" for the
  // two sizes of a Sizes payload; a text without them shows no payload.
  std::string_view text;
  // default_payload turns this into an actual value. with_text depends on it as well, through
  // default_payload, to tell the text kinds from the rest.
  Carries payload;
  // The payload's text is the cause that a report prints after the display text.
  bool cause = false;
};

// The placeholders follow the storage order of Sizes. NotEnoughBytes stores received, then
// expected, so 4 and 16 read "expected 16, got 4"; FfiBufferTooSmall stores needed, then got, so
// 64 and 16 read "needs 64, got 16". InternalError carries a text that its wording leaves out and
// that is not a cause, so that detail is reached through text(), payload() or debug().
constexpr std::array<KindEntry, CorrickError::kind_count> kind_table{{
    {K::Socket, "Socket", "device socket io failed", Carries::IoError, true},
    {K::PemParseFailed, "PemParseFailed", "PEM parse failed", Carries::Text, true},
    {K::Tls, "Tls", "TLS error", Carries::Text, true},
    {K::TlsBuilderFailed, "TlsBuilderFailed", "TLS verification build failed", Carries::Text, true},
    {K::Timeout, "Timeout", "Operation Timeout", Carries::Nothing},
    {K::Plist, "Plist", "io on plist", Carries::Text, true},
    {K::Utf8, "Utf8", "can't convert bytes to utf8", Carries::Text, true},
    {K::Utf8Error, "Utf8Error", "failed to parse bytes as valid utf8", Carries::Nothing},
    {K::Json, "Json", "JSON serialization failed", Carries::Text, true},
    {K::AddrParseError, "AddrParseError", "cannot parse string as IpAddr", Carries::Text, true},
    {K::NotEnoughBytes, "NotEnoughBytes", "not enough bytes, expected {1}, got {0}", Carries::Sizes},
    {K::IntegerOverflow, "IntegerOverflow", "integer overflow", Carries::Nothing},
    {K::UnexpectedResponse, "UnexpectedResponse", "unexpected response from device: {}", Carries::Text},
    {K::GetProhibited, "GetProhibited", "this request was prohibited", Carries::Nothing},
    {K::UnknownErrorType, "UnknownErrorType", "unknown error `{}` returned from device", Carries::Text},
    {K::InternalError, "InternalError", "internal error", Carries::Text},
    {K::SessionInactive, "SessionInactive", "no SSL session is active", Carries::Nothing},
    {K::InvalidHostID, "InvalidHostID", "device does not have pairing file", Carries::Nothing},
    {K::NoEstablishedConnection, "NoEstablishedConnection", "no established connection", Carries::Nothing},
    {K::NotFound, "NotFound", "not found", Carries::Nothing},
    {K::ServiceNotFound, "ServiceNotFound", "service not found", Carries::Nothing},
    {K::DeviceNotFound, "DeviceNotFound", "device not found", Carries::Nothing},
    {K::DeviceLocked, "DeviceLocked", "device locked", Carries::Nothing},
    {K::DeveloperModeNotEnabled, "DeveloperModeNotEnabled", "Developer mode is not enabled", Carries::Nothing},
    {K::UnsupportedWatchKey, "UnsupportedWatchKey", "unsupported watch key", Carries::Nothing},
    {K::MalformedCommand, "MalformedCommand", "malformed command", Carries::Nothing},
    {K::CanceledByUser, "CanceledByUser", "canceled by user", Carries::Nothing},
    {K::BadBuildManifest, "BadBuildManifest", "bad build manifest", Carries::Nothing},
    {K::ImageNotMounted, "ImageNotMounted", "image not mounted", Carries::Nothing},
    {K::FfiInvalidArg, "FfiInvalidArg", "invalid arguments were passed", Carries::Nothing},
    {K::FfiInvalidString, "FfiInvalidString", "invalid string was passed", Carries::Nothing},
    {K::FfiBufferTooSmall, "FfiBufferTooSmall", "buffer passed is too small - needs {0}, got {1}", Carries::Sizes},
    {K::InvalidArgument, "InvalidArgument", "invalid argument passed", Carries::Nothing},
    {K::Heartbeat, "Heartbeat", "{}", Carries::Heartbeat},
    {K::CdTunnel, "CdTunnel", "{}", Carries::CdTunnel},
    {K::Usbmuxd, "Usbmuxd", "{}", Carries::Usbmuxd},
    {K::RemotePairing, "RemotePairing", "{}", Carries::RemotePairing},
    {K::Xpc, "Xpc", "{}", Carries::Xpc},
    {K::Afc, "Afc", "afc error: {}", Carries::Afc, true},
    {K::InstallationProxy, "InstallationProxy", "{}", Carries::InstallationProxy, true},
    {K::ApplicationVerificationFailed, "ApplicationVerificationFailed", "Application verification failed: {}",
     Carries::Text},
}};
// A new kind needs its enumerator, kind_count and its row changed together. If the count grew
// without a row, the last array element would be zero-filled, with the kind Socket and an empty
// name and text.
static_assert(rows_in_order(kind_table));

// The text column feeds the display text and the name column feeds debug(): HttpGoAway is
// displayed as "HTTP/2 go away" and its debug form is Xpc(HttpGoAway).
constexpr std::array<KindRow<XpcError>, 10> xpc_table{{
    {XpcError::UnknownFrame, "UnknownFrame", "unknown HTTP/2 frame type"},
    {XpcError::UnknownHttpSetting, "UnknownHttpSetting", "unknown HTTP/2 setting"},
    {XpcError::UninitializedStreamId, "UninitializedStreamId", "uninitialized HTTP/2 stream id"},
    {XpcError::UnknownXpcType, "UnknownXpcType", "unknown XPC type"},
    {XpcError::MalformedXpc, "MalformedXpc", "malformed XPC message"},
    {XpcError::InvalidXpcMagic, "InvalidXpcMagic", "invalid XPC magic"},
    {XpcError::UnexpectedXpcVersion, "UnexpectedXpcVersion", "unexpected XPC version"},
    {XpcError::InvalidCString, "InvalidCString", "invalid C string"},
    {XpcError::HttpStreamReset, "HttpStreamReset", "HTTP/2 stream reset"},
    {XpcError::HttpGoAway, "HttpGoAway", "HTTP/2 go away"},
}};
static_assert(rows_in_order(xpc_table));

constexpr std::array<KindRow<RemotePairingError>, 7> remote_pairing_table{{
    {RemotePairingError::UnknownTlv, "UnknownTlv", "unknown TLV type"},
    {RemotePairingError::MalformedTlv, "MalformedTlv", "malformed TLV"},
    {RemotePairingError::PairingRejected, "PairingRejected", "pairing rejected"},
    {RemotePairingError::Base64DecodeError, "Base64DecodeError", "base64 decode failed"},
    {RemotePairingError::PairVerifyFailed, "PairVerifyFailed", "pair verify failed"},
    {RemotePairingError::SrpAuthFailed, "SrpAuthFailed", "SRP authentication failed"},
    {RemotePairingError::ChachaEncryption, "ChachaEncryption", "ChaCha encryption failed"},
}};
// The array lengths of these tables are written by hand, so a new enumerator needs a larger count
// as well as a row in the enum's order.
static_assert(rows_in_order(remote_pairing_table));

constexpr std::array<KindRow<HeartbeatError>, 2> heartbeat_table{{
    {HeartbeatError::SleepyTime, "SleepyTime", "device went to sleep"},
    {HeartbeatError::Timeout, "Timeout", "heartbeat timeout"},
}};
static_assert(rows_in_order(heartbeat_table));

constexpr std::array<KindRow<CdTunnelError>, 3> cd_tunnel_table{{
    {CdTunnelError::PacketTooShort, "PacketTooShort", "CDTunnel packet too short"},
    {CdTunnelError::InvalidMagic, "InvalidMagic", "CDTunnel packet invalid magic"},
    {CdTunnelError::SizeMismatch, "SizeMismatch", "proclaimed packet size does not match actual size"},
}};
static_assert(rows_in_order(cd_tunnel_table));

// "{}" stands for the field name or message type; the kinds with it show it in their
// debug form too.
constexpr std::array<KindRow<UsbmuxdError::Kind>, 7> usbmuxd_table{{
    {UsbmuxdError::Kind::ConnectionRefused, "ConnectionRefused", "device refused connection"},
    {UsbmuxdError::Kind::BadCommand, "BadCommand", "bad command"},
    {UsbmuxdError::Kind::BadDevice, "BadDevice", "bad device"},
    {UsbmuxdError::Kind::BadVersion, "BadVersion", "usb bad version"},
    {UsbmuxdError::Kind::MissingField, "MissingField", "request missing required field: {}"},
    {UsbmuxdError::Kind::UnexpectedFieldType, "UnexpectedFieldType", "request field had an unexpected type: {}"},
    {UsbmuxdError::Kind::UnknownMessageType, "UnknownMessageType", "unknown or unsupported MessageType: {}"},
}};
// UsbmuxdError passes these texts to fmt as format strings, so a literal brace added to one of
// them would have to be doubled.
static_assert(rows_in_order(usbmuxd_table));

// Both rows hold "{}", which is why InstallationProxyError::debug() appends its text without
// asking shows_payload first.
constexpr std::array<KindRow<InstallationProxyError::Kind>, 2> installation_proxy_table{{
    {InstallationProxyError::Kind::OperationFailed, "OperationFailed", "installation proxy operation failed: {}"},
    {InstallationProxyError::Kind::MalformedPackageArchive, "MalformedPackageArchive", "malformed package archive: {}"},
}};
static_assert(rows_in_order(installation_proxy_table));

// Looks for the exact pair "{}", so numbered placeholders such as "{0}" do not count.
// UsbmuxdError::debug() uses the answer to decide whether its text belongs in the output.
bool shows_payload(std::string_view text) { return text.find("{}") != std::string_view::npos; }

// The payload's own text, as "{}" in a kind's display text shows it.
std::string payload_text(const CorrickError::Payload& p) {
  // std::visit needs a matching call for each alternative of Payload, so a new payload type has to
  // get its operator() here and in payload_debug.
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const boost::system::error_code& ec) const { return ec.message(); }
    std::string operator()(const std::string& s) const { return s; }
    // Sizes has no single text of its own; display_text formats the two numbers itself and does
    // not come here for them.
    std::string operator()(const CorrickError::Sizes&) const { return {}; }
    std::string operator()(HeartbeatError e) const { return std::string(row_of(heartbeat_table, e).text); }
    std::string operator()(CdTunnelError e) const { return std::string(row_of(cd_tunnel_table, e).text); }
    std::string operator()(const UsbmuxdError& e) const { return e.display(); }
    std::string operator()(RemotePairingError e) const { return std::string(remote_pairing_error_text(e)); }
    std::string operator()(XpcError e) const { return std::string(xpc_error_text(e)); }
    std::string operator()(AfcError e) const { return std::string(afc_error_text(e)); }
    std::string operator()(const InstallationProxyError& e) const { return e.display(); }
  };
  return std::visit(Visitor{}, p);
}

// The payload's text goes in as an argument and is not scanned for placeholders, so a device
// message that contains "{}" appears as it is. A row text without a placeholder simply ignores the
// argument, since fmt accepts surplus arguments in a run-time format.
std::string display_text(CorrickError::Kind kind, const CorrickError::Payload& p) {
  // The text is chosen by a run-time kind, so fmt cannot check it while compiling. A malformed row
  // text would throw fmt::format_error while the CorrickError is being constructed.
  const auto format = fmt::runtime(row_of(kind_table, kind).text);
  if (const auto* sizes = std::get_if<CorrickError::Sizes>(&p)) return fmt::format(format, sizes->first, sizes->second);
  return fmt::format(format, payload_text(p));
}

// Gives an enum's name where payload_text gives its wording, and passes free text through
// debug_quote so that it stands apart from the parentheses debug() puts around it.
std::string payload_debug(const CorrickError::Payload& p) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const boost::system::error_code& ec) const {
      // The category and number come before the message because one number can mean different
      // things in different categories. Value 2 of Boost's generic category starts with
      // "generic:2".
      return fmt::format("{}:{} {}", ec.category().name(), ec.value(), platform::text::debug_quote(ec.message()));
    }
    std::string operator()(const std::string& s) const { return platform::text::debug_quote(s); }
    // This is the storage order, not the order of the message: a NotEnoughBytes with 4 received
    // and 16 expected gives "4, 16".
    std::string operator()(const CorrickError::Sizes& s) const { return fmt::format("{}, {}", s.first, s.second); }
    std::string operator()(HeartbeatError e) const { return std::string(row_of(heartbeat_table, e).name); }
    std::string operator()(CdTunnelError e) const { return std::string(row_of(cd_tunnel_table, e).name); }
    std::string operator()(const UsbmuxdError& e) const { return e.debug(); }
    std::string operator()(RemotePairingError e) const { return std::string(row_of(remote_pairing_table, e).name); }
    std::string operator()(XpcError e) const { return std::string(row_of(xpc_table, e).name); }
    std::string operator()(AfcError e) const { return std::string(afc_error_name(e)); }
    std::string operator()(const InstallationProxyError& e) const { return e.debug(); }
  };
  return std::visit(Visitor{}, p);
}

// The payload a kind gets when it is made without one, so that every kind has a
// payload of its own type.
CorrickError::Payload default_payload(CorrickError::Kind kind) {
  // Each Carries value has a case and there is no default label, so a compiler that warns about
  // unhandled enumerators points here when one is added. The return after the switch covers a
  // value outside the enum.
  switch (row_of(kind_table, kind).payload) {
    case Carries::Nothing: return std::monostate{};
    // A default error_code has the value 0, which Boost treats as no failure, so a Socket error
    // made from its kind alone holds no real I/O code.
    case Carries::IoError: return boost::system::error_code();
    case Carries::Text: return std::string();
    case Carries::Sizes: return CorrickError::Sizes{};
    // The nested types have no neutral value, so one member stands in:
    // CorrickError(Kind::Heartbeat) displays "heartbeat timeout".
    case Carries::Heartbeat: return HeartbeatError::Timeout;
    case Carries::CdTunnel: return CdTunnelError::PacketTooShort;
    case Carries::Usbmuxd: return UsbmuxdError(UsbmuxdError::Kind::BadCommand);
    case Carries::RemotePairing: return RemotePairingError::UnknownTlv;
    case Carries::Xpc: return XpcError::UnknownFrame;
    case Carries::Afc: return AfcError::UnknownError;
    case Carries::InstallationProxy:
      return InstallationProxyError(InstallationProxyError::Kind::OperationFailed, "");
  }
  return std::monostate{};
}

}  // namespace

// text_ is passed for each kind, but only the texts with "{}" show it. MissingField with
// "DeviceID" reads "request missing required field: DeviceID", while BadDevice reads "bad device"
// whatever text it holds.
std::string UsbmuxdError::display() const {
  return fmt::format(fmt::runtime(row_of(usbmuxd_table, kind_).text), text_);
}

std::string UsbmuxdError::debug() const {
  const auto& row = row_of(usbmuxd_table, kind_);
  // Kinds without a placeholder leave text_ out here too, so a text given to BadDevice appears in
  // neither form and is reached through text() alone.
  if (!shows_payload(row.text)) return std::string(row.name);
  return fmt::format("{}({})", row.name, platform::text::debug_quote(text_));
}

// The views point at string literals in the table, so callers may keep them. A value outside the
// enum gives the name and text of UnknownError.
std::string_view afc_error_name(AfcError e) { return afc_entry(e).name; }
std::string_view afc_error_text(AfcError e) { return afc_entry(e).text; }

std::optional<AfcError> afc_error_from_status(std::uint64_t status) {
  if (status == 0) return std::nullopt;
  // The range test has to come before the cast, because status has 64 bits and AfcError has 32.
  // Without it 4294967304, which is 2^32 + 8, would be cut to 8 and read as ObjectNotFound; with
  // it the value falls through to UnknownError, as does 25 from the gap. A new code needs these
  // bounds widened along with the enum and afc_table.
  if ((status >= 2 && status <= 23) || (status >= 30 && status <= 36)) return static_cast<AfcError>(status);
  return AfcError::UnknownError;
}

std::string InstallationProxyError::display() const {
  return fmt::format(fmt::runtime(row_of(installation_proxy_table, kind_).text), text_);
}

std::string InstallationProxyError::debug() const {
  return fmt::format("{}({})", row_of(installation_proxy_table, kind_).name, platform::text::debug_quote(text_));
}

std::string_view xpc_error_text(XpcError e) { return row_of(xpc_table, e).text; }
std::string_view remote_pairing_error_text(RemotePairingError e) { return row_of(remote_pairing_table, e).text; }

std::string_view kind_name(CorrickError::Kind kind) { return row_of(kind_table, kind).name; }

// Members are initialised in the order of their declaration, and display_ relies on being last: it
// reads the members because the payload parameter has been moved from by then. Formatting here
// lets what() be noexcept and return a pointer into display_, which is valid only while this error
// lives unchanged.
CorrickError::CorrickError(Kind kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)), display_(display_text(kind_, payload_)) {}

// CorrickError(Kind::Afc), for example, gets AfcError::UnknownError as its payload and displays
// "afc error: Unknown error".
CorrickError::CorrickError(Kind kind) : CorrickError(kind, default_payload(kind)) {}

CorrickError CorrickError::socket(const boost::system::error_code& ec) { return CorrickError(Kind::Socket, ec); }
CorrickError CorrickError::socket(std::error_code ec) {
  // Payload stores Boost's error_code, so a standard code has to be converted. The number is kept
  // and a category other than the standard system one becomes Boost's generic category, so callers
  // should pass codes of those two categories for the message to fit.
  const auto& category =
      ec.category() == std::system_category() ? boost::system::system_category() : boost::system::generic_category();
  return CorrickError(Kind::Socket, boost::system::error_code(ec.value(), category));
}
// For a kind with another payload type the text is dropped: with_text(Kind::Timeout, "x") is a
// plain Timeout. This keeps kind and payload type matched, which the placeholders in display_text
// count on.
CorrickError CorrickError::with_text(Kind kind, std::string text) {
  // A kind whose payload is not a text keeps its own payload type.
  if (!std::holds_alternative<std::string>(default_payload(kind))) return CorrickError(kind);
  return CorrickError(kind, std::move(text));
}
// received is stored first although the message prints it last. Swapping the two here would swap
// the numbers both in the message and in sizes().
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
  // The flag is tested before the payload because several kinds hold a text that is already part
  // of their display text. UnexpectedResponse with "x" displays "unexpected response from device:
  // x" and has no cause, so full_text() does not append x again.
  if (!row_of(kind_table, kind_).cause) return std::nullopt;
  if (auto ec = io_error()) return ec->message();
  if (auto t = text()) return *t;
  // An Afc error has its text in the display text and as its cause, so full_text() for
  // ObjectNotFound is "afc error: Object not found: Object not found".
  if (auto e = afc_error()) return std::string(afc_error_text(*e));
  // An operation's failure shows the device's text already; an unreadable archive's
  // reason is the cause.
  if (auto e = installation_proxy_error(); e && e->kind() == InstallationProxyError::Kind::MalformedPackageArchive) {
    return e->text();
  }
  // An InstallationProxy error of kind OperationFailed ends here, since none of the branches above
  // takes it.
  return std::nullopt;
}

// Plist with the text "bad header" gives "io on plist: bad header". An empty cause still counts as
// a cause and leaves the result ending in ": ".
std::string CorrickError::full_text() const {
  auto c = cause();
  return c ? fmt::format("{}: {}", display_, *c) : display_;
}

// Payload forms nest: a BadDevice failure prints as Usbmuxd(BadDevice), and sizes 4 and 16 print
// as NotEnoughBytes(4, 16). The early return spares kinds without a payload an empty pair of
// parentheses.
std::string CorrickError::debug() const {
  if (std::holds_alternative<std::monostate>(payload_)) return std::string(kind_name(kind_));
  return fmt::format("{}({})", kind_name(kind_), payload_debug(payload_));
}

std::optional<CorrickError> map_device_error(std::string_view error, const platform::plist::Dictionary& reply) {
  using K = CorrickError::Kind;
  // Returns a copy, so the caller can move the result into the error while reply stays untouched.
  // The fallback is used when get_string gives null.
  auto string_or = [&](std::string_view key, std::string_view fallback) {
    const std::string* s = reply.get_string(key);
    return s ? *s : std::string(fallback);
  };
  // The first match wins. This test and the next look for a phrase anywhere in the error text; the
  // tests after them compare the whole text, case included, so "devicelocked" is not mapped.
  if (error.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) return CorrickError(K::CanceledByUser);
  if (error.find("Developer mode is not enabled.") != std::string_view::npos) {
    return CorrickError(K::DeveloperModeNotEnabled);
  }
  if (error == "DeviceLocked") return CorrickError(K::DeviceLocked);
  if (error == "GetProhibited") return CorrickError(K::GetProhibited);
  if (error == "InvalidHostID") return CorrickError(K::InvalidHostID);
  if (error == "InternalError") {
    std::string detail = string_or("DetailedError", "No context");
    // With this phrase the error becomes ImageNotMounted and the detail is dropped, since that
    // kind carries no payload. Another detail is kept as the payload of InternalError.
    if (detail.find("There is no matching entry in the device map for") != std::string::npos) {
      return CorrickError(K::ImageNotMounted);
    }
    return CorrickError::with_text(K::InternalError, std::move(detail));
  }
  if (error == "SessionInactive") return CorrickError(K::SessionInactive);
  if (error == "MalformedCommand") return CorrickError(K::MalformedCommand);
  if (error == "UnsupportedWatchKey") return CorrickError(K::UnsupportedWatchKey);
  // Without a description string this displays "Application verification failed: No context".
  if (error == "ApplicationVerificationFailed") {
    return CorrickError::with_text(K::ApplicationVerificationFailed, string_or("ErrorDescription", "No context"));
  }
  return std::nullopt;
}

// An unmapped error "Foo" with the description "bar" displays "unknown error `Foo (bar)` returned
// from device". The combined text is the payload, so text() returns "Foo (bar)" and not the bare
// device error.
CorrickError device_error_from_reply(std::string_view error, const platform::plist::Dictionary& reply) {
  if (auto mapped = map_device_error(error, reply)) return std::move(*mapped);
  const std::string* description = reply.get_string("ErrorDescription");
  std::string text = description ? fmt::format("{} ({})", error, *description) : std::string(error);
  return CorrickError::with_text(CorrickError::Kind::UnknownErrorType, std::move(text));
}

}  // namespace corrick
