/*
 * Keeps the window's state and turns worker messages, answers and elapsed time into state changes
 * and new jobs. Two channels feed it: drain_messages() visits each message into a handle()
 * overload, and queue_prompts() moves questions through prompt_queue into current_prompt.
 * run_timers() starts listings and renewals; start_install() sets `job`, which holds the timers
 * back until InstallFinished resets it. Device records sit in config.devices, which renewals read
 * and save_config() replaces with the merged result.
 */
#include "corvane/app/app.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ambrel/report.hpp"
#include "corvane/app/activity_log.hpp"
#include "corvane/signing/certificate_mode.hpp"
#include "corvane/signing/keychain_password.hpp"
#include "platform/http/url.hpp"
#include "platform/text/utf8.hpp"

namespace corvane::app {

namespace {

// Gathers the call operators of several lambdas into one object, so that std::visit picks among
// them by overload resolution.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Whole seconds from `since` to `now`; none when the clock reads earlier than `since`.
std::optional<std::chrono::seconds> whole_seconds_since(std::chrono::steady_clock::time_point since,
                                                        std::chrono::steady_clock::time_point now) {
  // None makes due() answer false, so a timer stamped ahead of the clock waits.
  if (now < since) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(now - since);
}

bool due(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now,
         std::chrono::seconds interval) {
  const auto passed = whole_seconds_since(since, now);
  // Compares whole seconds: 14.9 s floors to 14, so an interval of 15 is not due yet.
  return passed && *passed >= interval;
}

}  // namespace

float JobProgress::shown_fraction() const {
  // NaN fails both comparisons below and would otherwise come out unchanged.
  if (std::isnan(fraction)) return 0;
  return fraction < 0 ? 0.0f : fraction > 1 ? 1.0f : fraction;
}

PromptState::PromptState(PromptRequest r) : request(std::move(r)) {
  if (const auto* revoke = std::get_if<PromptRequest::RevokeCertificates>(&request.kind)) {
    // One unticked entry per certificate, so both vectors share their indexes; other kinds of
    // request leave selections empty.
    selections.assign(revoke->certificates.size(), false);
  }
}

// Visits request and answer together. A matching pair picks its own lambda, since overload
// resolution prefers a non-template to the generic one, which takes the remaining combinations.
bool answer_prompt(PromptState prompt, PromptAnswer answer) {
  // A reply of the wrong kind is never sent; the request (and its reply sender) is
  // destroyed at the end of this function, which the job reads as no answer.
  return std::visit(Overloaded{
                        [](PromptRequest::TwoFactor& request, PromptAnswer::TwoFactor& a) {
                          return request.reply.send(std::move(a.answer));
                        },
                        [](PromptRequest::ChooseTeam& request, PromptAnswer::Team& a) {
                          return request.reply.send(std::move(a.team_id));
                        },
                        [](PromptRequest::RevokeCertificates& request, PromptAnswer::Revoke& a) {
                          return request.reply.send(std::move(a.serial_numbers));
                        },
                        [](auto&, auto&) { return false; },
                    },
                    prompt.request.kind, answer.kind);
}

std::string team_label(const ambrel::dev::DeveloperTeam& team) {
  return team.name.value_or("team") + " (" + team.team_id + ")";
}

std::optional<std::string> web_page_address(std::string_view address) {
  // Anything the parser throws becomes none; on success the caller gets the parsed address written
  // out again, not its own text.
  try {
    return platform::http::Url::parse(address).str();
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Creation --------------------------------------------------------------------

App::App(AppServices& services, worker::Worker job_handle, worker::MessageReceiver message_receiver,
         worker::PromptReceiver prompt_receiver)
    : worker(std::move(job_handle)),
      messages(std::move(message_receiver)),
      prompts(std::move(prompt_receiver)),
      jobs_(std::move(services.jobs)),
      clock_(std::move(services.clock)),
      keychain_remove_(std::move(services.keychain_remove)),
      file_chooser_(std::move(services.file_chooser)) {
  // Calling an empty std::function throws, so a missing remover is filled in here and
  // remove_remembered_password() can call it unchecked.
  if (!keychain_remove_) {
    keychain_remove_ = [](std::string_view apple_id) { signing::keychain_store_password(apple_id, std::nullopt); };
  }
}

std::unique_ptr<App> App::create(AppServices services) {
  // The sending ends go to the worker, the receiving ends to the App that drains them every frame.
  auto [message_sender, message_receiver] = platform::async::make_unbounded_channel<WorkerMessage>();
  auto [prompt_sender, prompt_receiver] = platform::async::make_unbounded_channel<PromptRequest>();
  KeychainRead keychain_read = services.keychain_read ? std::move(services.keychain_read)
                                                      : KeychainRead(signing::keychain_read_password);
  worker::Worker worker{services.runtime, std::move(message_sender), services.gui,
                        worker::PromptSender(std::move(prompt_sender), services.gui)};
  // Plain new, because the constructor is private and std::make_unique could not reach it.
  std::unique_ptr<App> app(
      new App(services, std::move(worker), std::move(message_receiver), std::move(prompt_receiver)));
  // A file that is there but cannot be read leaves the defaults in use: the person should
  // hear why before the next save moves it aside.
  app->config = settings::Config::load([&app](std::error_code why) {
    app->log("couldn't read the settings file (" + why.message() + "), so the defaults are in use");
  });

  // These jobs take their settings from config, so they start only after the load.
  app->start_listing();
  app->jobs_->fetch_halvex_release(app->worker, app->config.update_url);
  app->jobs_->check_corvane_update(app->worker, app->config.update_url);

  // The first listing has just started, so the first poll falls due 15 seconds from here, not in
  // the first frame.
  const auto now = app->clock_->mono();
  app->last_device_refresh = now;
  app->last_renewal_check = now;

  // Read back under the Apple ID the sign-in stored it under; one of blanks only has
  // nothing stored.
  const std::string_view apple_id = signing::sign_in_apple_id(app->config.apple_id);
  if (app->config.signing == settings::SigningMode::AppleId && app->config.remember_password && !apple_id.empty()) {
    if (auto remembered = keychain_read(apple_id)) {
      // Set before start_sign_in(), which clones the password from here.
      app->password = std::move(*remembered);
      app->start_sign_in();
    }
  }
  return app;
}

// ---- Messages --------------------------------------------------------------------

void App::drain_messages() {
  if (!messages) return;
  while (auto message = messages->try_receive()) {
    // Handlers get a mutable reference and move texts and records out; the message is dropped
    // after the visit.
    std::visit([this](auto& kind) { handle(kind); }, message->kind);
  }
}

void App::handle(WorkerMessage::Log& message) { log(std::move(message.text)); }

void App::handle(WorkerMessage::Devices& message) {
  // Counted down on failure too, since run_timers() polls only at 0. The test keeps the count from
  // going negative.
  if (listings_running > 0) --listings_running;
  if (auto* failure = std::get_if<worker::Failure>(&message.result)) {
    log("devices: " + failure->text);
    return;
  }
  auto& listed = std::get<std::vector<device::Device>>(message.result);
  for (const auto& device : listed) {
    // Compares with the previous list, so this must run before the list is replaced below. Only a
    // newly attached device is checked, including one that left and came back.
    const bool known = std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.udid == device.udid; });
    if (!known) check_installed_app(device);
  }
  devices = std::move(listed);
  // Also true when the selected device is gone from the new list: with B selected and A and C
  // listed, the selection moves to A. An empty list clears it.
  if (!selected()) {
    selected_device = devices.empty() ? std::nullopt : std::optional<std::string>(devices.front().udid);
  }
}

void App::handle(WorkerMessage::InstalledApp& message) {
  installed[message.device_id] = InstalledState{std::move(message.app), message.unique_id_missing};
}

void App::handle(WorkerMessage::HalvexRelease& message) {
  if (auto* failure = std::get_if<worker::Failure>(&message.result)) {
    log("Tarnwick: " + failure->text);
    release.kind = ReleaseState::Failed{failure->text};
    return;
  }
  release.kind = ReleaseState::Ready{std::move(std::get<settings::Release>(message.result))};
}

void App::handle(WorkerMessage::CorvaneUpdate& message) {
  // Built before the strings are moved out of the message below.
  log("Corvane " + message.version + " is out: " + message.page);
  corvane_update = CorvaneUpdate{std::move(message.version), std::move(message.page)};
}

void App::handle(WorkerMessage::SignedIn& message) {
  // Cleared for success and failure alike.
  signing_in = false;
  if (auto* failure = std::get_if<worker::Failure>(&message.result)) {
    log("Sign-in failed: " + failure->text);
    // The password is what a failed sign-in most often got wrong.
    if (sheet.is_open()) sheet.focus_request = SheetField::Password;
  } else {
    auto& signed_in = std::get<worker::SignedInAccount>(message.result);
    log("Signed in, team " + team_label(signed_in.team));
    // Saved so that the next start_sign_in() passes the same team to its job.
    config.team_id = signed_in.team.team_id;
    save_config();
    // Moved last, because the log line and the team id above still read from it.
    account = std::move(signed_in);
  }
  // Runs after either outcome: without remember_password, a retry needs the password typed again.
  if (!config.remember_password) password.clear();
}

void App::handle(WorkerMessage::Progress& message) {
  job = JobProgress{std::move(message.device_id), std::move(message.step), message.fraction};
}

void App::handle(WorkerMessage::DeviceSigned& message) {
  // Stored on its own message, so a failed InstallFinished does not take the record back.
  config.devices[message.device_id] = std::move(message.record);
  save_config();
}

void App::handle(WorkerMessage::InstallFinished& message) {
  // Lets run_timers() work again, whatever the result.
  job.reset();
  if (auto* failure = std::get_if<worker::Failure>(&message.result)) {
    // The job has logged the failure already.
    last_failure = InstallFailure{message.device_id, failure->text};
    failed_since_success.insert(message.device_id);
  } else {
    log(std::move(std::get<std::string>(message.result)));
    last_failure.reset();
    failed_since_success.erase(message.device_id);
  }
  // Checks again after a failure as well, but only if the device is still in the list; one
  // unplugged meanwhile is skipped.
  for (const auto& device : devices) {
    if (device.udid == message.device_id) {
      check_installed_app(device);
      break;
    }
  }
}

void App::check_installed_app(const device::Device& device) {
  std::optional<std::string> bundle_id;
  // Stays none for a device without a record.
  if (auto it = config.devices.find(device.udid); it != config.devices.end()) bundle_id = it->second.bundle_id;
  jobs_->check_installed_app(worker, device, std::move(bundle_id));
}

const device::Device* App::selected() const {
  if (!selected_device) return nullptr;
  for (const auto& device : devices) {
    // The pointer leads into `devices` and is invalid once the next listing replaces that vector.
    if (device.udid == *selected_device) return &device;
  }
  return nullptr;
}

// ---- Prompts ---------------------------------------------------------------------

void App::queue_prompts() {
  if (prompts) {
    while (auto request = prompts->try_receive()) prompt_queue.push_back(std::move(*request));
  }
  // Shows one question at a time; the others keep their order in prompt_queue.
  if (!current_prompt && !prompt_queue.empty()) {
    current_prompt.emplace(std::move(prompt_queue.front()));
    prompt_queue.pop_front();
  }
}

void App::finish_prompt(std::optional<PromptAnswer> answer) {
  if (!answer || !current_prompt) return;
  // Taken out before the answer is sent, which leaves the place free for the next queue_prompts().
  PromptState prompt = std::move(*current_prompt);
  current_prompt.reset();
  // A job that no longer waits is no concern of the window's.
  (void)answer_prompt(std::move(prompt), std::move(*answer));
}

// ---- Timers ----------------------------------------------------------------------

void App::run_timers() {
  // Leaves both stamps alone, so a timer that came due during the job fires on the first call
  // after it.
  if (job) return;
  const auto now = clock_->mono();
  if (listings_running == 0 && due(last_device_refresh, now, DEVICE_REFRESH_INTERVAL)) {
    // Stamped with now rather than advanced by one interval, so missed periods are not made up:
    // after 50 seconds one listing starts, not three.
    last_device_refresh = now;
    start_listing();
  }
  // The stamp stands still while auto_refresh is off, so switching it on after 600 seconds or more
  // brings a check at once.
  if (config.auto_refresh && due(last_renewal_check, now, RENEWAL_CHECK_INTERVAL)) {
    last_renewal_check = now;
    check_renewals();
  }
}

namespace {

// Certificate mode without the .p12's password: a renewal would fail only after the
// lookup, the download and the unpacking. A .p12 that opens without one needs none.
bool lacks_p12_password(const signing::SigningCredentials& credentials) {
  const auto* certificate = std::get_if<signing::SigningCredentials::Certificate>(&credentials.kind);
  // The file is consulted last, and only when no password has been entered.
  return certificate && certificate->p12_password.empty() && signing::p12_needs_password(certificate->p12_path);
}

}  // namespace

const device::Device* App::due_for_renewal() const {
  const std::uint64_t now = clock_->wall();
  // Saturating: a clock at the top of the range must not wrap the window round to the past.
  const std::uint64_t horizon =
      now > std::numeric_limits<std::uint64_t>::max() - RENEWAL_WINDOW ? std::numeric_limits<std::uint64_t>::max()
                                                                        : now + RENEWAL_WINDOW;
  const device::Device* first_due = nullptr;
  const device::Device* chosen = nullptr;
  for (const auto& device : devices) {
    const auto it = config.devices.find(device.udid);
    if (it == config.devices.end() || !it->second.expires_at) continue;
    // At now = 1,000,000 the horizon is 1,172,800: an expiry of 1,172,800 is due, 1,172,801 is
    // not. Signatures already expired lie below the horizon and count as due.
    if (*it->second.expires_at > horizon) continue;
    // The fallback when every due device has failed. With A and B due and A failed, B is chosen;
    // with A alone due, A is tried again.
    if (!first_due) first_due = &device;
    if (!failed_since_success.contains(device.udid)) {
      chosen = &device;
      break;
    }
  }
  return chosen ? chosen : first_due;
}

void App::check_renewals() {
  // Looks at the records in memory first, so the settings file is read only when something seems
  // due.
  if (!due_for_renewal()) return;
  // Another Corvane may have renewed the device since this one last read the file: its
  // record there says so, and renewing again would only clear that install's upload.
  settings::merge_device_records(config.devices, settings::Config::load().devices);
  // Asked again because the merge may have brought a later expiry, leaving another device due or
  // none.
  const device::Device* chosen = due_for_renewal();
  if (!chosen) return;
  const auto credentials = signing_credentials();
  if (std::holds_alternative<worker::Failure>(credentials)) return;  // silently: next check
  if (lacks_p12_password(std::get<signing::SigningCredentials>(credentials))) {
    // As with a source not set up, but said once: the password is never saved, so after a
    // restart only the person can give it.
    if (!renewal_password_noted) {
      log("Not renewing Halvex's signature on " + chosen->name +
          ": type the .p12 password in Settings (Corvane doesn't keep it)");
    }
    renewal_password_noted = true;
    return;
  }
  log("Renewing Halvex's signature on " + chosen->name);
  // Passed by value, so the job gets its own device rather than a pointer into `devices`.
  start_install(*chosen, true);
}

// ---- Overlays --------------------------------------------------------------------

std::vector<Overlay> App::open_overlays() const {
  std::vector<Overlay> out;
  if (sheet.is_open()) out.push_back(Overlay::Sheet);
  if (confirm_off) out.push_back(Overlay::ConfirmOff);
  if (current_prompt) out.push_back(Overlay::Prompt);
  return out;
}

void App::finish_sheet(bool close_request, bool dismissed) {
  // Resets the whole state, so no shown form or focus request carries over to the next opening.
  if (close_request || dismissed) sheet = SheetState{};
}

void App::finish_confirm_off(std::optional<ConfirmDecision> decision, bool dismissed) {
  if (!confirm_off || (!decision && !dismissed)) return;
  // Copied before the reset, since the choice is still needed below.
  const ValidationSwitch which = *confirm_off;
  confirm_off.reset();
  // A dismissal without a decision ends here as a cancel; if both arrive, TurnOff still counts.
  if (decision != ConfirmDecision::TurnOff) return;
  if (which == ValidationSwitch::Tss) {
    config.tss_validation = false;
  } else {
    config.trust_store_validation = false;
  }
  save_config();
  log(std::string(which == ValidationSwitch::Tss ? "TSS validation" : "TrustStore validation") +
      " turned off: applies with the next install or renewal of Halvex");
}

// ---- Starting jobs ---------------------------------------------------------------

worker::Outcome<signing::SigningCredentials> App::signing_credentials() const {
  if (config.signing == settings::SigningMode::Certificate) {
    if (!config.p12_path) return worker::Failure{"Pick your .p12 first"};
    if (!config.profile_path) return worker::Failure{"Pick your provisioning profile first"};
    // An empty .p12 password is no failure here; check_renewals() tests for that itself.
    return signing::SigningCredentials{
        signing::SigningCredentials::Certificate{*config.p12_path, p12_password.clone(), *config.profile_path}};
  }
  if (!account) return worker::Failure{"Sign in with your Apple ID first"};
  return signing::SigningCredentials{signing::SigningCredentials::AppleId{*account}};
}

void App::start_install(device::Device device, bool renew) {
  // Checked before any state changes, so a refused start leaves `job` and last_failure as they
  // were.
  auto credentials = signing_credentials();
  if (auto* failure = std::get_if<worker::Failure>(&credentials)) {
    log(failure->text);
    return;
  }
  // A device never signed before goes in with a default record.
  settings::DeviceRecord record;
  if (auto it = config.devices.find(device.udid); it != config.devices.end()) record = it->second;
  last_failure.reset();
  // Set before the job starts, so the timers hold off even before its first Progress. It also
  // copies the udid while `device` is still intact.
  job = JobProgress{device.udid, "Starting", 0.0f};
  signing::InstallRequest request{
      .record = std::move(record),
      .credentials = std::move(std::get<signing::SigningCredentials>(credentials)),
      .ipa_source = config.ipa_source,
      .update_url = config.update_url,
      .increased_memory_limit = config.increased_memory_limit,
      .trust_store_validation = config.trust_store_validation,
      .tss_validation = config.tss_validation,
      .renew = renew,
  };
  jobs_->install(worker, std::move(device), std::move(request));
}

void App::start_sign_in() {
  // Stays set until the SignedIn message arrives.
  signing_in = true;
  jobs_->sign_in(worker, jobs::SignInJob{
                             .apple_id = std::string(signing::sign_in_apple_id(config.apple_id)),
                             .password = password.clone(),
                             .anisette_url = config.anisette_url,
                             .team_id = config.team_id,
                             .remember_password = config.remember_password,
                         });
}

// Unlike the timer, this does not wait for a running listing, so listings_running can exceed 1.
void App::refresh_devices() {
  last_device_refresh = clock_->mono();
  start_listing();
}

void App::start_listing() {
  // Counted before the job starts, to pair with the decrement when its Devices message is handled.
  ++listings_running;
  jobs_->list_devices(worker, config);
}

// ---- Log and settings ------------------------------------------------------------

void App::log(std::string line) { append_activity_line(activity_log, std::move(line)); }

void App::save_config() {
  auto moved_aside = [this](const settings::MovedAside& moved) {
    log("couldn't read the settings file (" + moved.why.message() + "), so it was moved to " +
        platform::text::display_path(moved.to));
  };
  try {
    // If the save throws, the assignment never happens and the records in memory stay. The failure
    // ends as a log line, so callers carry on.
    config.devices = config.save(moved_aside);
  } catch (...) {
    log("couldn't save the settings: " + ambrel::Report::current().chain());
  }
}

}  // namespace corvane::app
