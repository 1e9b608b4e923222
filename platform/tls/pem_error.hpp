#pragma once
// The failure of reading PEM text (no such section, undecodable base64, a section without
// its end line), apart from the PEM reader so that headers can name it without OpenSSL.
#include <stdexcept>

namespace platform::tls {

class PemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace platform::tls
