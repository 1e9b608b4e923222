#pragma once
// An exception's text followed by each cause nested below it, as tests compare them.
#include <exception>
#include <string>

namespace corvane::testing {

// The error's text followed by each nested cause, "; "-joined.
inline std::string chain_of(const std::exception& e) {
  std::string out = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    out += "; " + chain_of(cause);
  }
  return out;
}

}  // namespace corvane::testing
