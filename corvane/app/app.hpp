#pragma once
// The window's whole state and its per-frame logic, without the toolkit: what the jobs
// reported (drained every frame), the questions they wait on, the two timers (device
// polling and automatic renewal), the starting of jobs and the closing of the overlays.
// corvane/gui draws from it and feeds the user's actions back; images live there too.
//
//   auto app = App::create(std::move(services));   // loads the settings, starts three jobs
//   // every frame:
//   app->drain_messages(); app->queue_prompts(); app->run_timers();
//   ... draw; app->finish_sheet(...), app->finish_prompt(...) ...
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corvane/app/clock_and_keychain.hpp"
#include "corvane/app/file_chooser.hpp"
#include "corvane/app/keyboard_focus.hpp"
#include "corvane/device/device.hpp"
#include "corvane/jobs/jobs.hpp"
#include "corvane/settings/release_info.hpp"
#include "corvane/settings/settings.hpp"
#include "corvane/worker/signed_in_account.hpp"
#include "corvane/signing/install_request.hpp"
#include "corvane/worker/worker.hpp"
#include "platform/crypto/secret.hpp"

namespace corvane::app {

using worker::PromptRequest;
using worker::TwoFactorAnswer;
using worker::WorkerMessage;

inline constexpr std::chrono::seconds DEVICE_REFRESH_INTERVAL{15};
inline constexpr std::chrono::seconds RENEWAL_CHECK_INTERVAL{600};
inline constexpr std::uint64_t RENEWAL_WINDOW = 172'800;  // seconds: two days
inline constexpr std::chrono::seconds REPAINT_INTERVAL{5};

// The running install or renewal, as its last Progress gave it.
struct JobProgress {
  std::string device_id;
  std::string step;
  float fraction = 0;

  // What the screens draw: 0 for NaN, else clamped to 0..1 (jobs pass raw values through).
  float shown_fraction() const;
};

// What the last installed-app check found on one device.
struct InstalledState {
  std::optional<device::AppInstallation> app;
  bool unique_id_missing = false;
};

struct ReleaseState {
  struct NotYet {};
  struct Failed {
    std::string text;
  };
  struct Ready {
    settings::Release release;
  };
  std::variant<NotYet, Failed, Ready> kind;
};

struct CorvaneUpdate {
  std::string version;
  std::string page;
};

// The last install that failed, shown on its device.
struct InstallFailure {
  std::string device_id;
  std::string text;
};

// The question on screen and what the user has entered for it so far.
struct PromptState {
  PromptRequest request;
  std::string code;                        // TwoFactor
  std::vector<bool> selections;            // RevokeCertificates: one per certificate
  std::optional<std::string> chosen_team;  // ChooseTeam

  explicit PromptState(PromptRequest request);
};

// The user's decision on a prompt.
struct PromptAnswer {
  struct TwoFactor {
    TwoFactorAnswer answer;
  };
  struct Team {
    std::optional<std::string> team_id;  // none: cancelled
  };
  struct Revoke {
    std::optional<std::vector<std::string>> serial_numbers;  // none: cancelled
  };
  std::variant<TwoFactor, Team, Revoke> kind;
};

// Answers the prompt's job on its one-shot reply: an answer of another kind than the
// request closes the reply without a value. False when nothing was delivered (no job
// waits any more, or the kinds differ).
bool answer_prompt(PromptState prompt, PromptAnswer answer);

enum class SheetPage { Settings, Activity };
enum class SigningVariant;  // sheet_views.hpp

// The settings sheet: closed, or open on a page.
struct SheetState {
  std::optional<SheetPage> page;
  // The signing form the sheet showed last frame (none: none, or the sheet was closed):
  // a form that newly shows gives the keyboard to its first empty field.
  std::optional<SigningVariant> shown_form;
  // The field that takes the keyboard in the next frame.
  std::optional<SheetField> focus_request;
  bool is_open() const { return page.has_value(); }
};

enum class ValidationSwitch { TrustStore, Tss };
enum class ConfirmDecision { Cancel, TurnOff };

// The dialogs over the main window, in the order they are stacked (the last on top).
enum class Overlay { Sheet, ConfirmOff, Prompt };

// What App::create needs from outside.
struct AppServices {
  platform::async::Runtime* runtime = nullptr;        // where the Worker spawns jobs
  std::shared_ptr<const worker::GuiContext> gui;      // the window's repaint request
  std::shared_ptr<corvane::jobs::JobStarter> jobs;  // the jobs the window starts
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  KeychainRead keychain_read;                         // default: the desktop keychain
  KeychainRemove keychain_remove;                     // default: the desktop keychain
  std::shared_ptr<FileChooser> file_chooser;          // required: whoever wires the window gives the desktop's
};

class App {
 public:
  // Opens the channels, loads the settings, starts the device listing, the release check
  // and the newer-Corvane check, sets both timers to now, and signs in at once when the
  // settings ask for a remembered password and the keychain has one. Never fails.
  static std::unique_ptr<App> create(AppServices services);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Per frame, in this order ----
  // Handles every message waiting, in arrival order, without blocking.
  void drain_messages();
  // Queues every waiting question and puts the first in line on screen when none is.
  void queue_prompts();
  // Device polling and automatic renewal, both only while no install or renewal runs;
  // polling also waits while a device listing runs, so none piles up behind a usbmuxd that
  // hangs, and starts again at the first due frame after it ended.
  void run_timers();

  // ---- Overlays ----
  // The open overlays from bottom to top.
  std::vector<Overlay> open_overlays() const;
  // After the sheet's body: its close request closes it; so does `dismissed` (a backdrop
  // click or Escape while the sheet is the topmost overlay).
  void finish_sheet(bool close_request, bool dismissed);
  // After the confirm-off body: a decision or `dismissed` (counted as Cancel) closes it;
  // Turn off switches the validation off, saves and logs.
  void finish_confirm_off(std::optional<ConfirmDecision> decision, bool dismissed);
  // After the prompt's body: with no answer the prompt stays on screen; an answer is sent
  // and the next queued prompt follows from the next frame on.
  void finish_prompt(std::optional<PromptAnswer> answer);

  // ---- Starting jobs ----
  // The signing source, or the reason it is not set up.
  worker::Outcome<signing::SigningCredentials> signing_credentials() const;
  void start_install(device::Device device, bool renew);
  void start_sign_in();
  // "Look again" and "Refresh": a device listing now, and the 15-second timer from now.
  void refresh_devices();

  // One activity-log line (the newest 300 are kept).
  void log(std::string line);
  // Writes the settings, merged with the device records another Corvane saved meanwhile
  // (the later signed of each device's two records wins), and holds the merged records
  // from then on; a failure becomes "couldn't save the settings: {}", and a settings file
  // that could not be read is moved aside with a line that says where.
  void save_config();

  // Whether the device's tile has a live device behind it.
  const device::Device* selected() const;

  // ---- State ----
  settings::Config config;
  worker::Worker worker;
  std::optional<worker::MessageReceiver> messages;
  std::optional<worker::PromptReceiver> prompts;
  std::vector<device::Device> devices;
  std::optional<std::string> selected_device;
  std::map<std::string, InstalledState> installed;
  ReleaseState release;
  std::optional<CorvaneUpdate> corvane_update;
  std::optional<worker::SignedInAccount> account;
  // As typed; wiped when they go or are cleared.
  platform::crypto::SecretString password;
  platform::crypto::SecretString p12_password;
  std::optional<JobProgress> job;
  std::optional<InstallFailure> last_failure;
  std::deque<std::string> activity_log;
  std::deque<PromptRequest> prompt_queue;
  std::optional<PromptState> current_prompt;
  std::chrono::steady_clock::time_point last_device_refresh;
  std::chrono::steady_clock::time_point last_renewal_check;
  // Device listings started and not yet answered by their Devices message.
  int listings_running = 0;
  bool signing_in = false;
  SheetState sheet;
  std::optional<ValidationSwitch> confirm_off;
  // Devices whose last install or renewal failed: the renewal timer tries the others first,
  // so one device that keeps failing cannot hold every later one back.
  std::set<std::string> failed_since_success;
  // Whether the renewal timer has said that it waits for the .p12 password (once a run).
  bool renewal_password_noted = false;
  // The taller of the tile's two status blocks as last drawn side by side, by their own
  // heights ("corvane-tile-height"): both are padded to it, so they end level. 0 at first.
  float tile_height = 0;

  const Clock& clock() const { return *clock_; }
  FileChooser& file_chooser() const { return *file_chooser_; }
  // Forgets the password remembered for that Apple ID, given as the sign-in stored it
  // (signing::sign_in_apple_id's form, which a SignedInAccount carries).
  void remove_remembered_password(std::string_view apple_id) const { keychain_remove_(apple_id); }

 private:
  App(AppServices& services, worker::Worker worker, worker::MessageReceiver messages,
      worker::PromptReceiver prompts);

  // Every device listing starts here.
  void start_listing();
  void handle(WorkerMessage::Log& message);
  void handle(WorkerMessage::Devices& message);
  void handle(WorkerMessage::InstalledApp& message);
  void handle(WorkerMessage::HalvexRelease& message);
  void handle(WorkerMessage::CorvaneUpdate& message);
  void handle(WorkerMessage::SignedIn& message);
  void handle(WorkerMessage::Progress& message);
  void handle(WorkerMessage::DeviceSigned& message);
  void handle(WorkerMessage::InstallFinished& message);

  void check_installed_app(const device::Device& device);
  // The device the renewal timer would renew by the records held: the first attached one
  // due within RENEWAL_WINDOW, those without a failure since their last success first.
  const device::Device* due_for_renewal() const;
  void check_renewals();

  std::shared_ptr<jobs::JobStarter> jobs_;
  std::shared_ptr<const Clock> clock_;
  KeychainRemove keychain_remove_;
  std::shared_ptr<FileChooser> file_chooser_;
};

// "{team name} ({team id})", or "team ({team id})" for a team without a name.
std::string team_label(const ambrel::dev::DeveloperTeam& team);

// The address as the browser should get it: only an absolute http or https address;
// none for anything else (no other scheme ever reaches the desktop's opener).
std::optional<std::string> web_page_address(std::string_view address);

}  // namespace corvane::app
