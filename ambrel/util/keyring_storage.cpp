#include "ambrel/util/keyring_storage.hpp"

#include "ambrel/report.hpp"
#include "platform/dbus/secret_service.hpp"

namespace ambrel::util {

namespace {
// The keychain's own error becomes the report, with no text of ours above it.
template <class F>
auto keychain(F call) {
  try {
    return call();
  } catch (const Report&) {
    throw;
  } catch (...) {
    throw Report::current();
  }
}
}  // namespace

void KeyringStorage::store(const std::string& key, const std::string& value) {
  keychain([&] { platform::dbus::KeychainEntry(service_, key).set_password(value); });
}

std::optional<std::string> KeyringStorage::retrieve(const std::string& key) {
  // The storage interface hands text over; its callers hold what is secret in it.
  return keychain([&]() -> std::optional<std::string> {
    const auto secret = platform::dbus::KeychainEntry(service_, key).get_password();
    if (!secret) return std::nullopt;
    return secret->str();
  });
}

void KeyringStorage::delete_(const std::string& key) {
  keychain([&] { platform::dbus::KeychainEntry(service_, key).delete_password(); });
}

}  // namespace ambrel::util
