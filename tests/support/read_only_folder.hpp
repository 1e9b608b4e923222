#pragma once
// A folder that refuses every write, root's included: the folder bind-mounted read-only
// over itself in a private mount namespace, for one command run inside it.
#include <filesystem>
#include <optional>
#include <string>

#include "tests/fakes/macho_toolchain.hpp"

namespace corvane::testing {

struct CommandRun {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs `program` with `arguments` (shell words) while `folder` is read-only; none when
// this machine cannot make the mount (unshare -m needs CAP_SYS_ADMIN). Paths are quoted
// whole: temporary paths hold no quotes.
inline std::optional<CommandRun> run_with_read_only_folder(const std::filesystem::path& folder,
                                                           const std::filesystem::path& program,
                                                           const std::string& arguments) {
  CommandRun run;
  run.status = run_command("unshare -m sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" "
                           "|| exit 97; exec \"$@\"' '" +
                               folder.string() + "' '" + program.string() + "' " + arguments,
                           &run.output);
  if (run.status == 97) return std::nullopt;
  return run;
}

}  // namespace corvane::testing
