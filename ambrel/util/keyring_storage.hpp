#pragma once
// Storage over the desktop keychain: one entry per key, filed under `service` with the
// key as its user name. Byte values are kept as Base64 text (the Storage defaults).
#include <string>

#include "ambrel/util/storage.hpp"

namespace ambrel::util {

class KeyringStorage : public Storage {
 public:
  // Touches no D-Bus: the keychain is reached anew by each operation.
  explicit KeyringStorage(std::string service) : service_(std::move(service)) {}

  void store(const std::string& key, const std::string& value) override;
  std::optional<std::string> retrieve(const std::string& key) override;
  // A missing entry counts as deleted.
  void delete_(const std::string& key) override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

}  // namespace ambrel::util
