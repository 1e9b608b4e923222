#pragma once
// SignedInAccount: the signed-in Apple account as the window holds it and hands it to
// install jobs. The AppleAccount that signed in is not part of it; the session keeps what
// it needs of it (the sign-in client and the anisette provider). It belongs to the worker
// rather than to signing because the worker's messages carry it to the window, and
// signing sits above the worker.
#include <string>

#include "ambrel/dev/developer_session.hpp"
#include "ambrel/dev/teams.hpp"

namespace corvane::worker {

struct SignedInAccount {
  std::string apple_id;  // as the sign-in got it: the setting trimmed (signing::sign_in_apple_id)
  ambrel::dev::DeveloperTeam team;
  ambrel::dev::DeveloperSession session;
};

}  // namespace corvane::worker
