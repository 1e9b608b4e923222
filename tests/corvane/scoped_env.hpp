#pragma once
// Test helpers of the program's tests: a stand-in configuration folder and small text
// files; ScopedEnv and the failure texts come from tests/support.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fs/fs.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/scoped_env.hpp"

namespace corvane::testing {

using TempFolder = platform::fs::TempDir;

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

}  // namespace corvane::testing
