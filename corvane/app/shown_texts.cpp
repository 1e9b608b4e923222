/*
 * Passes the outside texts held in the App to a callback, one call per text. The settings go first
 * and an open prompt last, each through its own helper, with devices, releases, the account, the
 * job and the log between. Nothing is collected or filtered, so visit may get empty or repeated
 * texts.
 */
#include "corvane/app/shown_texts.hpp"

#include <type_traits>
#include <variant>

namespace corvane::app {

namespace {

using Visit = std::function<void(std::string_view)>;

void prompt_texts(const PromptState& prompt, const Visit& visit) {
  visit(prompt.code);
  std::visit(
      [&](const auto& request) {
        using R = std::decay_t<decltype(request)>;
        // The request kinds hold different members, so the choice must be made at compile time; a
        // new kind without certificates would not compile in the last branch.
        if constexpr (std::is_same_v<R, PromptRequest::TwoFactor>) {
          for (const auto& number : request.context.trusted_numbers) visit(number.number_with_dial_code);
        } else if constexpr (std::is_same_v<R, PromptRequest::ChooseTeam>) {
          for (const auto& team : request.teams) visit(team.label);
        } else {
          for (const auto& certificate : request.certificates) visit(certificate.label);
        }
      },
      prompt.request.kind);
}

void settings_texts(const settings::Config& config, const Visit& visit) {
  visit(config.apple_id);
  visit(config.update_url);
  visit(config.anisette_url);
  // The braced list copies both paths, so these views die with the loop: visit must use a text
  // during its call and not keep it.
  for (const auto& path : {config.p12_path, config.profile_path}) {
    if (path) visit(path->native());
  }
  for (const auto& [udid, record] : config.devices) visit(record.name);
}

}  // namespace

// An outside text newly drawn by the window must be added here too, or the atlas may lack its
// glyphs.
void for_each_shown_text(const App& app, const Visit& visit) {
  settings_texts(app.config, visit);
  for (const auto& device : app.devices) visit(device.name);
  for (const auto& [udid, state] : app.installed) {
    if (state.app) visit(state.app->version);
  }
  if (const auto* failed = std::get_if<ReleaseState::Failed>(&app.release.kind)) visit(failed->text);
  if (const auto* ready = std::get_if<ReleaseState::Ready>(&app.release.kind)) {
    visit(ready->release.version);
    visit(ready->release.notes);
  }
  if (app.corvane_update) {
    visit(app.corvane_update->version);
    visit(app.corvane_update->page);
  }
  if (app.account) {
    visit(app.account->apple_id);
    if (app.account->team.name) visit(*app.account->team.name);
  }
  if (app.job) visit(app.job->step);
  if (app.last_failure) visit(app.last_failure->text);
  for (const auto& line : app.activity_log) visit(line);
  if (app.current_prompt) prompt_texts(*app.current_prompt, visit);
}

}  // namespace corvane::app
