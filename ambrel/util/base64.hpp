#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). The decoder is strict: the padding
// must be present and canonical and the unused low bits of the last symbol zero.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/base64.hpp"

namespace ambrel::util {

class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using platform::text::base64_encode;
// Throws Base64Error naming the first offending offset.
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace ambrel::util
