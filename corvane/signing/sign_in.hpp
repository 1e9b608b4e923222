#pragma once
// The sign-in step: from an Apple ID and its password to a SignedInAccount. It makes the
// anisette provider with its state in the configuration folder ("anisette/anisette_state"),
// signs the account in (asking the window for two-factor codes), opens the developer
// session, lists the teams and picks one, asking the window when the choice is open.
//
// Failures are reports whose text the sign-in job shows with all their causes:
// "Apple ID login failed" and "no developer access for this Apple ID" over the library's
// report; the team list's own "Failed to list developer teams"; "this Apple ID has no
// developer team", "Corvane closed", "no team picked" and "unknown team" on their own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/anisette/remote_v3/remote_v3.hpp"

#include "ambrel/dev/teams.hpp"
#include "corvane/signing/sign_in_options.hpp"
#include "corvane/worker/signed_in_account.hpp"
#include "corvane/worker/worker.hpp"
#include "platform/async/task.hpp"

namespace corvane::signing {

using platform::async::Task;

// `saved_team` is the settings' team_id; `anisette_server` the settings' anisette_url
// (white space around it is ignored; empty: the default server).
Task<worker::SignedInAccount> sign_in_with_apple_id(std::string apple_id, platform::crypto::SecretString password,
                                            std::optional<std::string> saved_team, std::string anisette_server,
                                            worker::Worker worker, SignInOptions options = {});

// The team to use: the only one, else the saved one, else the one the user picks.
Task<ambrel::dev::DeveloperTeam> choose_team(std::vector<ambrel::dev::DeveloperTeam> teams,
                                             std::optional<std::string> saved_team, worker::PromptSender prompts);

namespace detail {

// The default provider with the folder storage at config_dir()/"anisette" and, when the
// trimmed setting is not empty, that server.
std::unique_ptr<ambrel::anisette::remote_v3::RemoteV3AnisetteProvider> anisette_provider(
    std::string_view anisette_server);

}  // namespace detail
}  // namespace corvane::signing
