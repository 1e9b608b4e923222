#pragma once
// A client of the freedesktop Secret Service (the desktop keychain) for one kind of
// entry: a secret filed in the default collection under the attributes `service` and
// `username`, with a readable label, so `secret-tool lookup service S username U` finds
// it. Secrets cross the bus encrypted (dh-ietf1024-sha256-aes128-cbc-pkcs7); "plain" is
// used only when the service refuses that algorithm. Every call opens its own private
// connection, unlocks the collection when it is locked (answering a prompt if the
// service shows one) and blocks for at most a bounded time.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The readers of the service's two replies that carry more than object paths, apart from
// the calls that bring them. A reply of another shape throws DbusError.
struct OpenedSession {
  std::vector<std::uint8_t> server_public;  // for the encrypted algorithm only
  std::string path;
};
// OpenSession's (v output, o session); `encrypted`: the output is the server's public key (ay).
OpenedSession read_open_session_reply(const Message& reply, bool encrypted);
// GetSecret's ((o session, ay parameters, ay value, s content type)): the value,
// decrypted with the session's `key` when it has one (a parameter that is no 16-byte IV,
// or a value that does not decrypt, throws SecretServiceError).
crypto::SecretString read_secret_reply(const Message& reply, const std::optional<crypto::SecretString>& key);

}  // namespace platform::dbus
