#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "corrick/error.hpp"

namespace corrick_test {

// The CorrickError that `f` throws; fails the test when it throws none.
template <class F>
corrick::CorrickError error_of(F&& f) {
  try {
    f();
  } catch (const corrick::CorrickError& e) {
    return e;
  }
  ADD_FAILURE() << "no CorrickError was thrown";
  return corrick::CorrickError(corrick::CorrickError::Kind::NotFound);
}

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace corrick_test
