#pragma once
// Test helpers: environment variables restored
// when the test ends, and the chain form of whatever a call throws.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "ambrel/report.hpp"
#include "platform/fs/fs.hpp"

namespace corvane::testing {

using TempFolder = platform::fs::TempDir;

// Sets or unsets variables for the life of the object; the old values come back after.
class ScopedEnv {
 public:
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

// A temporary folder standing in for $XDG_CONFIG_HOME: the program's files land in <it>/Corvane.
struct ConfigHome {
  TempFolder tmp;
  ScopedEnv env;
  ConfigHome() { env.set("XDG_CONFIG_HOME", tmp.path().string()); }
  std::filesystem::path dir() const { return tmp.path() / "Corvane"; }
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The chain form ("context: cause: ...") of what `f` throws; empty when it throws nothing.
template <class F>
std::string chain_of_failure(F&& f) {
  try {
    f();
  } catch (...) {
    return ambrel::Report::current().chain();
  }
  return {};
}

}  // namespace corvane::testing
