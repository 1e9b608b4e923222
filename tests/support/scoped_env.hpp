#pragma once
// Environment variables set or unset for the life of an object.
//
//   ScopedEnv env("NO_COLOR", "1");                  // one variable
//   ScopedEnv env; env.set("HOME", dir).set("XDG_CONFIG_HOME", std::nullopt);
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace corvane::testing {

// Sets or unsets variables for the life of the object; the old values come back after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
    return *this;
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace corvane::testing
