/*
 * Opens device connections and fetches the pairing record through usbmuxd, in free coroutines that
 * own their arguments. The provider's methods only copy fields into such a coroutine, and each
 * operation opens its own usbmuxd connection. The variant wrapper forwards calls to the provider
 * it holds, and bounded_by yields a copy whose later connections carry a watch.
 */
#include "corrick/provider.hpp"

#include <fmt/format.h>

#include "corrick/usbmuxd/usbmuxd.hpp"
#include "platform/text/quote.hpp"

namespace corrick {
namespace {

// The operations take everything by value: the provider may be gone when they run.
Task<DeviceConnection> connect_op(usbmuxd::UsbmuxdAddress addr, std::uint32_t tag, std::uint32_t device_id,
                                  std::uint16_t port, std::string label, std::shared_ptr<SocketWatch> watch) {
  auto conn = co_await addr.connect(tag, std::move(watch));
  // conn is given up here: the usbmuxd connection itself turns into the device connection, so it
  // cannot serve another usbmuxd request afterwards.
  co_return co_await std::move(conn).connect_to_device(device_id, port, std::move(label));
}

Task<PairingFile> pairing_file_op(usbmuxd::UsbmuxdAddress addr, std::uint32_t tag, std::string udid,
                                  std::shared_ptr<SocketWatch> watch) {
  auto conn = co_await addr.connect(tag, std::move(watch));
  co_return co_await conn.read_pair_record(std::move(udid));
}

}  // namespace

// watch_ stays null here; only bounded_by sets it.
UsbmuxdProvider::UsbmuxdProvider(usbmuxd::UsbmuxdAddress addr, std::uint32_t tag, std::string udid,
                                 std::uint32_t device_id, std::string label)
    : addr_(std::move(addr)), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

std::string UsbmuxdProvider::fmt_debug() const {
  return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: {}, device_id: {}, label: {} }}", addr_.debug(),
                     tag_, platform::text::debug_quote(udid_), device_id_, platform::text::debug_quote(label_));
}

Task<DeviceConnection> UsbmuxdProvider::connect(std::uint16_t port) const {
  // A plain function, not a coroutine: the fields are copied into connect_op's parameters during
  // this call. As a coroutine it would read them through `this` after a suspension, when the
  // provider may be gone.
  return connect_op(addr_, tag_, device_id_, port, label_, watch_);
}

Task<PairingFile> UsbmuxdProvider::get_pairing_file() const { return pairing_file_op(addr_, tag_, udid_, watch_); }

UsbmuxdProvider to_provider(const usbmuxd::UsbmuxdDevice& device, usbmuxd::UsbmuxdAddress addr, std::string_view label) {
  return UsbmuxdProvider(std::move(addr), device.device_id, device.udid, device.device_id, std::string(label));
}

// Changes a copy, so this provider keeps its own watch and operations already started are not
// affected.
UsbmuxdProvider UsbmuxdProvider::bounded_by(std::shared_ptr<SocketWatch> watch) const {
  UsbmuxdProvider bounded = *this;
  bounded.watch_ = std::move(watch);
  return bounded;
}

// The explicit return type makes the lambda yield a reference to the base class. It points into
// value_, so it is valid only as long as this object.
const DeviceProvider& DeviceProviderKind::held() const {
  return std::visit([](const auto& p) -> const DeviceProvider& { return p; }, value_);
}

std::string DeviceProviderKind::fmt_debug() const { return "Usbmuxd(" + held().fmt_debug() + ")"; }
Task<DeviceConnection> DeviceProviderKind::connect(std::uint16_t port) const { return held().connect(port); }
// Forwarded explicitly: the inherited default would call connect() and bypass an override in the
// held provider.
Task<DeviceConnection> DeviceProviderKind::connect_to_service(std::uint16_t port, std::string_view service_name) const {
  return held().connect_to_service(port, service_name);
}
std::string_view DeviceProviderKind::label() const { return held().label(); }
Task<PairingFile> DeviceProviderKind::get_pairing_file() const { return held().get_pairing_file(); }
DeviceProviderKind DeviceProviderKind::bounded_by(std::shared_ptr<SocketWatch> watch) const {
  // bounded_by is not part of DeviceProvider, so the concrete type is taken from the variant
  // instead of going through held().
  return DeviceProviderKind(std::get<UsbmuxdProvider>(value_).bounded_by(std::move(watch)));
}

}  // namespace corrick
