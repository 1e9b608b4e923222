#pragma once
// The device error a call throws, for the device library's tests.
#include <gtest/gtest.h>

#include "corrick/error.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/scoped_env.hpp"

namespace corrick_test {

using corvane::testing::ScopedEnv;

// The CorrickError that `f` throws; fails the test when it throws none.
template <class F>
corrick::CorrickError error_of(F&& f) {
  if (auto e = corvane::testing::error_of<corrick::CorrickError>(std::forward<F>(f))) return *e;
  ADD_FAILURE() << "no CorrickError was thrown";
  return corrick::CorrickError(corrick::CorrickError::Kind::NotFound);
}

}  // namespace corrick_test
