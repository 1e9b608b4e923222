#pragma once
// A stand-in configuration folder for the program's tests (with the file, failure and
// environment helpers they use beside it).
#include <filesystem>
#include <string>

#include "platform/fs/fs.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/files.hpp"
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

}  // namespace corvane::testing
