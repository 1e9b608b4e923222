#pragma once
// A client of the freedesktop Secret Service (the desktop keychain) for one kind of
// entry: a secret filed in the default collection under the attributes `service` and
// `username`, with a readable label, so `secret-tool lookup service S username U` finds
// it. Secrets cross the bus encrypted (dh-ietf1024-sha256-aes128-cbc-pkcs7); "plain" is
// used only when the service refuses that algorithm. Every call opens its own private
// connection, unlocks the collection when it is locked (answering a prompt if the
// service shows one) and blocks for at most a bounded time.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crypto/secret.hpp"
#include "platform/dbus/connection.hpp"

namespace platform::dbus {

// A failure of the Secret Service exchange itself (a dismissed or timed-out prompt, a
// reply of the wrong shape, a secret that is not text). Bus errors are DbusError.
class SecretServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KeychainEntry {
 public:
  KeychainEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

  // Creates the entry or replaces its secret.
  void set_password(std::string_view password) const;
  // None when no such entry exists.
  std::optional<crypto::SecretString> get_password() const;
  // False when no such entry existed; true when it was deleted.
  bool delete_password() const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  std::string service_;
  std::string user_;
};

}  // namespace platform::dbus
