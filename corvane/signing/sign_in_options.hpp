#pragma once
// What a caller of the sign-in may change beyond its inputs, in a header of its own so
// that the jobs' header can name it without the sign-in's whole client (anisette,
// WebSocket), which the window's units have no use for.
#include <optional>
#include <string>

namespace corvane::signing {

struct SignInOptions {
  // Every request to Apple goes to `url_prefix` followed by its percent-encoded address,
  // so that simulated services on loopback can answer; none: Apple's own hosts.
  std::optional<std::string> url_prefix;
};

}  // namespace corvane::signing
