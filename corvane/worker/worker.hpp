#pragma once
// How jobs and the window talk. Each job gets a clone of the one Worker: it posts
// WorkerMessages to the window and asks the user through PromptRequests, each carrying the
// sending end of a one-shot reply. The window owns both receiving ends and drains them
// every frame without waiting; once it is gone, posts are dropped and prompts cannot be
// sent (the asking job then fails with "Corvane closed").
//
//   worker.post(WorkerMessage{WorkerMessage::Log{"Signed in"}});
//   auto [reply, answer] = platform::async::make_oneshot<std::optional<std::string>>();
//   if (!worker.prompts.send(PromptRequest{PromptRequest::ChooseTeam{rows, std::move(reply)}})) ...
//   std::optional<std::optional<std::string>> team = co_await answer.receive();
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrel/auth/two_factor.hpp"
#include "corvane/device/device.hpp"
#include "corvane/settings/release_info.hpp"
#include "corvane/settings/settings.hpp"
#include "corvane/worker/signed_in_account.hpp"
#include "platform/async/channel.hpp"

namespace platform::async {
class Runtime;
}  // namespace platform::async

namespace corvane::worker {

using ambrel::auth::apple_account::TwoFactorAnswer;
using ambrel::auth::apple_account::TwoFactorPrompt;
using platform::async::Oneshot;
using platform::async::UnboundedChannel;

// A job's failure as the window shows it: the step's phrase, ": ", the error with all its
// causes.
struct Failure {
  std::string text;
};

// A job's result: its value, or its failure as text.
template <class T>
using Outcome = std::variant<T, Failure>;

struct WorkerMessage {
  // One line for the activity log.
  struct Log {
    std::string text;
  };
  // The result of a device listing.
  struct Devices {
    Outcome<std::vector<device::Device>> result;
  };
  // What is installed on one device, and whether its UniqueID is saved on this computer.
  struct InstalledApp {
    std::string device_id;  // UDID
    std::optional<device::AppInstallation> app;
    bool unique_id_missing = false;
  };
  // Halvex's newest release information.
  struct HalvexRelease {
    Outcome<settings::Release> result;
  };
  // A newer Corvane exists, and where to get it.
  struct CorvaneUpdate {
    std::string version;
    std::string page;
  };
  // The result of a sign-in.
  struct SignedIn {
    Outcome<worker::SignedInAccount> result;
  };
  // Progress of the running install or renewal on one device.
  struct Progress {
    std::string device_id;
    std::string step;
    float fraction = 0;
  };
  // Halvex was signed and installed on the device: store this record.
  struct DeviceSigned {
    std::string device_id;
    settings::DeviceRecord record;
  };
  // An install or renewal job ended, with its success text or its failure.
  struct InstallFinished {
    std::string device_id;
    Outcome<std::string> result;
  };

  std::variant<Log, Devices, InstalledApp, HalvexRelease, CorvaneUpdate, SignedIn, Progress, DeviceSigned,
               InstallFinished>
      kind;
};

// A question a running job puts to the user; the window answers on `reply`. A reply
// dropped unanswered reads as no answer: Cancel for TwoFactor, none for the others.
struct PromptRequest {
  struct TwoFactor {
    TwoFactorPrompt context;  // as the sign-in made it
    Oneshot<TwoFactorAnswer>::Sender reply;
  };
  // One developer team on offer.
  struct TeamRow {
    std::string team_id;
    std::string label;
  };
  struct ChooseTeam {
    std::vector<TeamRow> teams;
    Oneshot<std::optional<std::string>>::Sender reply;  // the chosen team id; none: cancelled
  };
  // One development certificate that may be revoked.
  struct CertificateRow {
    std::string serial_number;
    std::string label;  // names the certificate and the machine it was made on
  };
  struct RevokeCertificates {
    std::vector<CertificateRow> certificates;
    Oneshot<std::optional<std::vector<std::string>>>::Sender reply;  // serial numbers; none: cancelled
  };

  std::variant<TwoFactor, ChooseTeam, RevokeCertificates> kind;
};

// The window as jobs see it: only its repaint request.
class GuiContext {
 public:
  virtual ~GuiContext() = default;
  // Wakes the window so that it draws, and handles what was posted, at once. Callable
  // from any thread; never blocks.
  virtual void request_repaint() const = 0;
};

using MessageSender = UnboundedChannel<WorkerMessage>::Sender;
using MessageReceiver = UnboundedChannel<WorkerMessage>::Receiver;
// The sending end of the prompt channel as jobs hold it: a question wakes the window as a
// post does, or it would wait for the next periodic frame while the job waits for it.
class PromptSender {
 public:
  PromptSender() = default;
  PromptSender(UnboundedChannel<PromptRequest>::Sender channel, std::shared_ptr<const GuiContext> gui)
      : channel_(std::move(channel)), gui_(std::move(gui)) {}
  // Queues the question and asks for a repaint; false (the question dropped) when the
  // window is gone.
  bool send(PromptRequest request) const;

 private:
  std::optional<UnboundedChannel<PromptRequest>::Sender> channel_;
  std::shared_ptr<const GuiContext> gui_;
};
using PromptReceiver = UnboundedChannel<PromptRequest>::Receiver;
// One per install or renewal: raw progress fractions for the forwarding task.
using ProgressSender = UnboundedChannel<float>::Sender;
using ProgressReceiver = UnboundedChannel<float>::Receiver;

// A job's handle; copies share all four parts.
struct Worker {
  platform::async::Runtime* runtime = nullptr;  // where jobs are spawned
  MessageSender messages;
  std::shared_ptr<const GuiContext> gui;
  PromptSender prompts;

  // Queues the message for the window (dropped silently when the window is gone) and
  // asks it to repaint either way. Never blocks.
  void post(WorkerMessage message) const;
  // Posts Progress for the device.
  void progress(std::string_view device_id, std::string_view step, float fraction) const;
};

}  // namespace corvane::worker
