#pragma once
// What a typed error says of the failure beneath it, so that an error report can print the
// whole chain without knowing the error's type: an error kind that carries another
// library's error hands that error out; one that carries the text of an underlying failure
// (a socket's, a TLS library's) hands the text out.
#include <exception>
#include <optional>
#include <string>

namespace platform::error {

class Layered {
 public:
  // The error this one wraps, or null.
  virtual const std::exception* wrapped() const { return nullptr; }
  // The text of the underlying failure that the error's own text leaves out, or none.
  virtual std::optional<std::string> cause_text() const { return std::nullopt; }

 protected:
  Layered() = default;
  Layered(const Layered&) = default;
  Layered& operator=(const Layered&) = default;
  ~Layered() = default;
};

}  // namespace platform::error
