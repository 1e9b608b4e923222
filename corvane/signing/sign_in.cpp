/*
 * Takes an Apple ID and password through login, developer session and team choice, and returns the
 * three results as one account. The provider is built first because the login goes through it, and
 * the teams can be listed only once the session is open. Questions to the user travel through the
 * worker's prompt sender, both during login and when picking a team. A failure at any step ends
 * the coroutine by exception, so no partly filled account is returned.
 */
#include "corvane/signing/sign_in.hpp"

#include <memory>
#include <utility>

#include "ambrel/auth/builder.hpp"
#include "ambrel/report.hpp"
#include "ambrel/util/fs_storage.hpp"
#include "corvane/settings/settings.hpp"
#include "corvane/signing/prompts.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/text/trim.hpp"

namespace corvane::signing {

using ambrel::dev::DeveloperSession;
using ambrel::dev::DeveloperTeam;
using worker::PromptRequest;

namespace detail {

std::unique_ptr<ambrel::anisette::remote_v3::RemoteV3AnisetteProvider> anisette_provider(
    std::string_view anisette_server) {
  auto provider = ambrel::anisette::remote_v3::RemoteV3AnisetteProvider::default_();
  // The keychain storage of the default provider is never used: the state lives in a file.
  provider->set_storage(std::make_unique<ambrel::util::FsStorage>(settings::config_dir() / "anisette"));
  // The trimmed view still points into the caller's text, so the server is copied into a string of
  // its own below. A setting of blanks alone trims to empty and leaves the default server.
  const std::string_view server = platform::text::trim_unicode_space(anisette_server);
  if (!server.empty()) provider->set_url(std::string(server));
  return provider;
}

}  // namespace detail

Task<DeveloperTeam> choose_team(std::vector<DeveloperTeam> teams, std::optional<std::string> saved_team,
                                worker::PromptSender prompts) {
  if (teams.empty()) ambrel::fail("this Apple ID has no developer team");
  // A single team wins even when the saved ID names another one.
  if (teams.size() == 1) co_return std::move(teams.front());
  if (saved_team) {
    // The list is passed without a move: a saved ID that matches no team falls through to the
    // prompt, which still needs every entry.
    if (auto saved = ambrel::dev::find_team_by_id(teams, *saved_team)) co_return std::move(*saved);
  }
  auto [reply, answer] = platform::async::make_oneshot<std::optional<std::string>>();
  if (!prompts.send(PromptRequest{PromptRequest::ChooseTeam{team_labels(teams), std::move(reply)}}))
    throw gui_closed_error();
  // The outer optional tells whether an answer arrived, the inner one whether it holds a team ID.
  // Both are checked before the double dereference below.
  std::optional<std::optional<std::string>> picked = co_await answer.receive();
  if (!picked || !*picked) ambrel::fail("no team picked");
  auto team = ambrel::dev::find_team_by_id(std::move(teams), **picked);
  if (!team) ambrel::fail("unknown team");
  co_return std::move(*team);
}

Task<worker::SignedInAccount> sign_in_with_apple_id(std::string apple_id, platform::crypto::SecretString password,
                                            std::optional<std::string> saved_team, std::string anisette_server,
                                            worker::Worker worker, SignInOptions options) {
  auto provider = detail::anisette_provider(anisette_server);
  // The lambda captures its own copy of the prompt sender, because worker.prompts is used again
  // for the team choice.
  auto ask = [prompts = worker.prompts](worker::TwoFactorPrompt context) {
    return ask_two_factor_code(std::move(context), prompts);
  };
  ambrel::auth::builder::AppleAccountBuilder builder(apple_id);
  builder.anisette_provider(std::move(provider));
  if (options.url_prefix) builder.url_prefix(*options.url_prefix);

  // Declared outside the block and filled inside it, so that the session outlives the account it
  // is made from.
  std::optional<DeveloperSession> session;
  {
    // The account ends here; the session keeps its sign-in client and anisette provider.
    // Named before it is awaited (GCC 12: see platform/async/task.hpp).
    Task<ambrel::auth::apple_account::AppleAccount> login = builder.login(std::move(password), std::move(ask));
    auto account = co_await ambrel::with_context("Apple ID login failed", std::move(login));
    session.emplace(co_await ambrel::with_context("no developer access for this Apple ID",
                                                  DeveloperSession::from_account(account)));
  }
  std::vector<DeveloperTeam> teams = co_await session->list_teams();
  DeveloperTeam team = co_await choose_team(std::move(teams), std::move(saved_team), worker.prompts);
  co_return worker::SignedInAccount{std::move(apple_id), std::move(team), std::move(*session)};
}

}  // namespace corvane::signing
