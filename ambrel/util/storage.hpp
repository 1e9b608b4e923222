#pragma once
// The small key/value store of the sideload package (the signing key, the anisette
// state). Operations block and throw an error report on failure.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ambrel::util {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual void store(const std::string& key, const std::string& value) = 0;
  // None when nothing is stored under the key.
  virtual std::optional<std::string> retrieve(const std::string& key) = 0;
  // Default: stores the bytes as standard Base64 text through `store`.
  virtual void store_data(const std::string& key, std::span<const std::uint8_t> value);
  // Default: `retrieve`, then strict Base64 decoding; undecodable text is an error.
  virtual std::optional<std::vector<std::uint8_t>> retrieve_data(const std::string& key);
  // (`delete` is a C++ keyword.)
  virtual void delete_(const std::string& key) = 0;
};

}  // namespace ambrel::util
