#pragma once
// What a call throws, as the typed error tests look into.
#include <optional>

namespace corvane::testing {

// The E that `f` throws, or none when it throws nothing (anything else passes through).
template <class E, class F>
std::optional<E> error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace corvane::testing
