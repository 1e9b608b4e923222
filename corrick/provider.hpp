#pragma once
// The one interface through which the rest of the system reaches a device: open a new
// connection to one of its ports, and fetch the pairing record the host keeps for it.
// Operations never refer back to the provider: each returned task holds copies of what it
// needs, so it may outlive the provider and run on any thread of the runtime.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "corrick/connection.hpp"
#include "corrick/pairing_file.hpp"
#include "corrick/usbmuxd/address.hpp"

namespace corrick::usbmuxd {
struct UsbmuxdDevice;
}  // namespace corrick::usbmuxd

namespace corrick {

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // A diagnostic description; never part of a log line or a user-visible text.
  virtual std::string fmt_debug() const = 0;
  // A new, independent connection to `port`, carrying the provider's label and no UDID.
  virtual Task<DeviceConnection> connect(std::uint16_t port) const = 0;
  // A new connection to `port`, on which lockdown has just started `service_name`: the same
  // as connect(port), unless the provider's caller treats one service apart (a longer wait
  // for a service that works a while before it answers, say).
  virtual Task<DeviceConnection> connect_to_service(std::uint16_t port, std::string_view service_name) const {
    (void)service_name;
    return connect(port);
  }
  virtual std::string_view label() const = 0;
  // The pairing record, read from usbmuxd anew on every call.
  virtual Task<PairingFile> get_pairing_file() const = 0;
};

// Reaches one device through usbmuxd. Immutable; every operation opens its own usbmuxd
// connection at `addr` with `tag` in the request headers.
class UsbmuxdProvider final : public DeviceProvider {
 public:
  UsbmuxdProvider(usbmuxd::UsbmuxdAddress addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                  std::string label);

  std::string fmt_debug() const override;
  Task<DeviceConnection> connect(std::uint16_t port) const override;
  std::string_view label() const override { return label_; }
  Task<PairingFile> get_pairing_file() const override;

  // The same provider with every connection it opens handed to `watch` (a
  // corrick::Deadline or a corrick::SilenceWatch) as it is made.
  UsbmuxdProvider bounded_by(std::shared_ptr<SocketWatch> watch) const;

  const usbmuxd::UsbmuxdAddress& addr() const { return addr_; }
  std::uint32_t tag() const { return tag_; }
  const std::string& udid() const { return udid_; }
  std::uint32_t device_id() const { return device_id_; }

 private:
  usbmuxd::UsbmuxdAddress addr_;
  std::uint32_t tag_;
  std::string udid_;
  std::uint32_t device_id_;
  std::string label_;
  std::shared_ptr<SocketWatch> watch_;
};

// A provider for a listed device: tag and device id are the device id.
UsbmuxdProvider to_provider(const usbmuxd::UsbmuxdDevice& device, usbmuxd::UsbmuxdAddress addr, std::string_view label);

// The provider that devices keep, shared: one variant, Usbmuxd.
class DeviceProviderKind final : public DeviceProvider {
 public:
  using Variant = std::variant<UsbmuxdProvider>;
  explicit DeviceProviderKind(UsbmuxdProvider p) : value_(std::move(p)) {}

  std::string fmt_debug() const override;
  Task<DeviceConnection> connect(std::uint16_t port) const override;
  Task<DeviceConnection> connect_to_service(std::uint16_t port, std::string_view service_name) const override;
  std::string_view label() const override;
  Task<PairingFile> get_pairing_file() const override;

  // The same provider with every connection it opens bounded by `watch`.
  DeviceProviderKind bounded_by(std::shared_ptr<SocketWatch> watch) const;

  const Variant& value() const { return value_; }

 private:
  const DeviceProvider& held() const;
  Variant value_;
};

}  // namespace corrick
