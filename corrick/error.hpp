#pragma once
// The one error type of the device library. Every fallible operation of corrick throws a
// CorrickError: a kind with its payload. `what()` is the display text that Corvane shows;
// `cause()` is the text of the underlying error a kind exposes (a report of the whole
// chain prints it after the display text).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/system/error_code.hpp>

#include "platform/error/layered.hpp"
#include "platform/plist/value.hpp"

namespace corrick {

// A failure reported by the usbmuxd daemon.
class UsbmuxdError {
 public:
  enum class Kind { ConnectionRefused, BadCommand, BadDevice, BadVersion, MissingField, UnexpectedFieldType, UnknownMessageType };

  explicit UsbmuxdError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  // The field name or message type of the last three kinds; empty for the others.
  const std::string& text() const { return text_; }
  std::string display() const;
  std::string debug() const;
  bool operator==(const UsbmuxdError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// An AFC status code. Codes 24 to 29 have no kind.
enum class AfcError : std::uint32_t {
  Success = 0,
  UnknownError = 1,
  OpHeaderInvalid = 2,
  NoResources = 3,
  ReadError = 4,
  WriteError = 5,
  UnknownPacketType = 6,
  InvalidArg = 7,
  ObjectNotFound = 8,
  ObjectIsDir = 9,
  PermDenied = 10,
  ServiceNotConnected = 11,
  OpTimeout = 12,
  TooMuchData = 13,
  EndOfData = 14,
  OpNotSupported = 15,
  ObjectExists = 16,
  ObjectBusy = 17,
  NoSpaceLeft = 18,
  OpWouldBlock = 19,
  IoError = 20,
  OpInterrupted = 21,
  OpInProgress = 22,
  InternalError = 23,
  MuxError = 30,
  NoMem = 31,
  NotEnoughData = 32,
  DirNotEmpty = 33,
  UnknownOpcode = 34,
  InvalidMagic = 35,
  MissingAttribute = 36,
};

// The kind's name ("ObjectNotFound") and its display text ("Object not found").
std::string_view afc_error_name(AfcError e);
std::string_view afc_error_text(AfcError e);
// A status code read from a device: 0 is success (no error); 2..23 and 30..36 give their
// kind; every other value (1, 24..29, above 36) gives UnknownError.
std::optional<AfcError> afc_error_from_status(std::uint64_t status);

// An installation failure: the device's description, or an archive-reading error.
class InstallationProxyError {
 public:
  enum class Kind { OperationFailed, MalformedPackageArchive };

  InstallationProxyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  std::string debug() const;
  bool operator==(const InstallationProxyError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// Kept so that the error type stays whole; nothing in this system produces them.
enum class XpcError {
  UnknownFrame,
  UnknownHttpSetting,
  UninitializedStreamId,
  UnknownXpcType,
  MalformedXpc,
  InvalidXpcMagic,
  UnexpectedXpcVersion,
  InvalidCString,
  HttpStreamReset,
  HttpGoAway,
};
enum class RemotePairingError {
  UnknownTlv,
  MalformedTlv,
  PairingRejected,
  Base64DecodeError,
  PairVerifyFailed,
  SrpAuthFailed,
  ChachaEncryption,
};
enum class HeartbeatError { SleepyTime, Timeout };
enum class CdTunnelError { PacketTooShort, InvalidMagic, SizeMismatch };

std::string_view xpc_error_text(XpcError e);
std::string_view remote_pairing_error_text(RemotePairingError e);

// Its cause (below) is the underlying failure's text that error reports print after it.
class CorrickError : public std::exception, public platform::error::Layered {
 public:
  // The 41 kinds, in their fixed order.
  enum class Kind {
    Socket,
    PemParseFailed,
    Tls,
    TlsBuilderFailed,
    Timeout,
    Plist,
    Utf8,
    Utf8Error,
    Json,
    AddrParseError,
    NotEnoughBytes,
    IntegerOverflow,
    UnexpectedResponse,
    GetProhibited,
    UnknownErrorType,
    InternalError,
    SessionInactive,
    InvalidHostID,
    NoEstablishedConnection,
    NotFound,
    ServiceNotFound,
    DeviceNotFound,
    DeviceLocked,
    DeveloperModeNotEnabled,
    UnsupportedWatchKey,
    MalformedCommand,
    CanceledByUser,
    BadBuildManifest,
    ImageNotMounted,
    FfiInvalidArg,
    FfiInvalidString,
    FfiBufferTooSmall,
    InvalidArgument,
    Heartbeat,
    CdTunnel,
    Usbmuxd,
    RemotePairing,
    Xpc,
    Afc,
    InstallationProxy,
    ApplicationVerificationFailed,
  };
  static constexpr std::size_t kind_count = 41;

  // Two sizes in payload order: NotEnoughBytes (received, expected) and
  // FfiBufferTooSmall (needed, got).
  struct Sizes {
    std::size_t first = 0;
    std::size_t second = 0;
    bool operator==(const Sizes&) const = default;
  };
  using Payload = std::variant<std::monostate, boost::system::error_code, std::string, Sizes, HeartbeatError, CdTunnelError,
                               UsbmuxdError, RemotePairingError, XpcError, AfcError, InstallationProxyError>;

  // A kind without payload (Timeout, GetProhibited, SessionInactive, NoEstablishedConnection, ...).
  explicit CorrickError(Kind kind);

  // The I/O error as Asio reports it. A std::error_code of the generic or system
  // category is kept as Boost's code of that category and value.
  static CorrickError socket(const boost::system::error_code& ec);
  static CorrickError socket(std::error_code ec);
  // Kinds whose payload is a text: the underlying error's message (PemParseFailed, Tls,
  // TlsBuilderFailed, Plist, Utf8, Json, AddrParseError: shown as the cause) or the
  // payload of UnexpectedResponse, UnknownErrorType, InternalError and
  // ApplicationVerificationFailed.
  static CorrickError with_text(Kind kind, std::string text);
  static CorrickError unexpected_response(std::string text) { return with_text(Kind::UnexpectedResponse, std::move(text)); }
  static CorrickError plist(std::string text) { return with_text(Kind::Plist, std::move(text)); }
  static CorrickError not_enough_bytes(std::size_t received, std::size_t expected);
  static CorrickError ffi_buffer_too_small(std::size_t needed, std::size_t got);
  static CorrickError heartbeat(HeartbeatError e);
  static CorrickError cd_tunnel(CdTunnelError e);
  static CorrickError usbmuxd(UsbmuxdError e);
  static CorrickError remote_pairing(RemotePairingError e);
  static CorrickError xpc(XpcError e);
  static CorrickError afc(AfcError e);
  static CorrickError installation_proxy(InstallationProxyError e);

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // Typed payload access: null when the payload is of another type.
  const boost::system::error_code* io_error() const { return std::get_if<boost::system::error_code>(&payload_); }
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  const Sizes* sizes() const { return std::get_if<Sizes>(&payload_); }
  const UsbmuxdError* usbmuxd_error() const { return std::get_if<UsbmuxdError>(&payload_); }
  const AfcError* afc_error() const { return std::get_if<AfcError>(&payload_); }
  const InstallationProxyError* installation_proxy_error() const {
    return std::get_if<InstallationProxyError>(&payload_);
  }

  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const { return display_; }
  // The underlying error's text for the kinds that expose a cause.
  std::optional<std::string> cause() const;
  std::optional<std::string> cause_text() const override { return cause(); }
  // The display text followed by ": cause" when there is one.
  std::string full_text() const;
  // The kind's name, then the payload's debug form in parentheses when there is one.
  std::string debug() const;

 private:
  CorrickError(Kind kind, Payload payload);
  Kind kind_;
  Payload payload_;
  std::string display_;
};

std::string_view kind_name(CorrickError::Kind kind);

// Turns the "Error" text of a device reply into its kind, or nothing when the text is
// not one the mapping knows. `reply` is the whole reply dictionary (for DetailedError and
// ErrorDescription). Never fails.
std::optional<CorrickError> map_device_error(std::string_view error, const platform::plist::Dictionary& reply);

// The error a reply carrying `error` stands for: the mapped kind, else UnknownErrorType
// with "error (ErrorDescription)" when the reply has a description string, else the
// error text alone.
CorrickError device_error_from_reply(std::string_view error, const platform::plist::Dictionary& reply);

}  // namespace corrick
