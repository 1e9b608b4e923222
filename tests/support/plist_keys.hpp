#pragma once
// The keys of a property-list dictionary in its order, for tests that pin key order.
#include <string>
#include <vector>

#include "platform/plist/value.hpp"

namespace corvane::testing {

inline std::vector<std::string> keys_of(const platform::plist::Dictionary& d) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : d) keys.push_back(key);
  return keys;
}

}  // namespace corvane::testing
