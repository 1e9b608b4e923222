// The device tile's scenes: an attached device in each state its tile and the side panel
// can show (looking, absent, fresh, update, expiring, ran out, unknown, progress, busy
// elsewhere) and one of 60-character outside texts that look like ImGui's own syntax.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/snapshots/scene.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
namespace settings = corvane::settings;
namespace worker = corvane::worker;
using corvane::snapshots::SceneContext;
using corvane::testing::test_account;
using corvane::testing::test_device;
using worker::WorkerMessage;

namespace {

constexpr std::uint64_t kDay = 86'400;

// Two iPhones attached, the first selected; signed in with an Apple ID.
void two_phones(SceneContext& ctx) {
  ctx.h.deliver(WorkerMessage{WorkerMessage::Devices{
      std::vector{test_device("00008101-000A1B2C3D4E001E", "Jo's iPhone"), test_device("00008110-0000DEADBEEF0001", "Kitchen iPhone")}}});
  ctx.h.app->account = test_account();
}

const std::string& first_udid(SceneContext& ctx) { return ctx.h.app->devices.front().udid; }

void halvex(SceneContext& ctx, std::optional<std::string> version, bool unique_id_missing = false) {
  std::optional<corvane::device::AppInstallation> found;
  if (version) found = corvane::device::AppInstallation{"org.tarnwick.halvex", *version};
  ctx.h.deliver(WorkerMessage{WorkerMessage::InstalledApp{first_udid(ctx), found, unique_id_missing}});
}

// Signed `left` seconds before it runs out (counted from the harness's wall clock).
void signed_until(SceneContext& ctx, std::int64_t left) {
  const std::uint64_t now = ctx.h.clock->wall_now;
  ctx.h.app->config.devices[first_udid(ctx)] = settings::DeviceRecord{
      "Jo's iPhone", "org.tarnwick.halvex", now - 2 * kDay, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + left)};
}

void release(SceneContext& ctx, std::string version, std::string notes) {
  ctx.h.deliver(WorkerMessage{WorkerMessage::HalvexRelease{
      settings::Release{std::move(version), "https://example.com/Halvex.ipa", std::string(64, 'a'), 1'000'000, std::move(notes)}}});
}

std::function<std::optional<ImVec2>(const gui::ItemProbe&)> point_at(std::string label, std::string kind) {
  return [label, kind](const gui::ItemProbe& probe) -> std::optional<ImVec2> {
    const gui::ProbedItem* item = probe.find(label, kind);
    if (item == nullptr) return std::nullopt;
    return item->centre();
  };
}

}  // namespace

// The installed-app check has not answered; certificate mode without a .p12.
CORVANE_SCENE("tile-looking") {
  two_phones(ctx);
  ctx.h.app->account.reset();
  ctx.h.app->config.signing = settings::SigningMode::Certificate;
  release(ctx, "0.12.0", "Faster installs and a fix for the Files tab.");
}

// Halvex is not on the device, nobody is signed in, Tarnwick is out of reach.
CORVANE_SCENE("tile-absent") {
  two_phones(ctx);
  ctx.h.app->account.reset();
  halvex(ctx, std::nullopt, true);
  ctx.h.deliver(WorkerMessage{WorkerMessage::HalvexRelease{worker::Failure{"connection refused"}}});
}

// Twelve days left, the UniqueID saved, the newest Halvex; the second row under the pointer.
CORVANE_SCENE("tile-fresh") {
  two_phones(ctx);
  halvex(ctx, "0.12.0");
  signed_until(ctx, 12 * kDay + 3600);
  release(ctx, "0.12.0", "");
  ctx.h.deliver(WorkerMessage{WorkerMessage::CorvaneUpdate{"0.1.2", "https://example.com/corvane"}});
  ctx.user_picture = true;
  ctx.point_at = point_at("Kitchen iPhone", "row");
}

// One day left and a newer release with notes; the settings chip under the pointer.
CORVANE_SCENE("tile-update") {
  two_phones(ctx);
  halvex(ctx, "0.11.9");
  signed_until(ctx, kDay + 600);
  release(ctx, "0.12.0",
          "  Halvex 0.12.0 installs faster, keeps its UniqueID across ROM updates and fixes the Files tab on "
          "iPadOS 17.\n\nRenewals no longer ask for the device's passcode.  ");
  ctx.point_at = point_at("Settings and activity", "chip");
}

// Less than a day left with automatic renewal off.
CORVANE_SCENE("tile-expiring") {
  two_phones(ctx);
  halvex(ctx, "0.12.0");
  signed_until(ctx, 5 * 3600);
  ctx.h.app->config.auto_refresh = false;
  release(ctx, "0.12.0", "");
}

// An old Halvex whose signature ran out, the last install failed; a certificate file.
CORVANE_SCENE("tile-ranout") {
  two_phones(ctx);
  ctx.h.app->config.signing = settings::SigningMode::Certificate;
  ctx.h.app->config.p12_path = "/home/jo/keys/dev.p12";
  ctx.h.app->config.profile_path = "/home/jo/keys/dev.mobileprovision";
  halvex(ctx, "0.11.6.3");
  signed_until(ctx, -3 * kDay);
  ctx.h.app->last_failure = app::InstallFailure{first_udid(ctx),
                                                "signing Halvex: the provisioning profile has expired"};
  release(ctx, "0.11.6.3", "");
}

// Halvex installed by something else: no record of its signature.
CORVANE_SCENE("tile-unknown") {
  two_phones(ctx);
  halvex(ctx, "0.12.0", true);
  release(ctx, "0.12.0", "");
}

// This device's install at 62 %: the progress row and the chip's badge.
CORVANE_SCENE("tile-progress") {
  two_phones(ctx);
  halvex(ctx, "0.11.9");
  signed_until(ctx, 4 * kDay);
  release(ctx, "0.12.0", "Faster installs.");
  ctx.h.deliver(WorkerMessage{WorkerMessage::Progress{first_udid(ctx), "Signing and installing", 0.62f}});
}

// The other device's renewal runs: both buttons here are disabled, no progress row.
CORVANE_SCENE("tile-busy-elsewhere") {
  two_phones(ctx);
  halvex(ctx, "0.12.0");
  signed_until(ctx, 9 * kDay);
  release(ctx, "0.12.0", "");
  ctx.h.deliver(
      WorkerMessage{WorkerMessage::Progress{ctx.h.app->devices[1].udid, "Downloading Halvex", 0.2f}});
}

// Sixty-character outside texts everywhere, written like ImGui's format and id syntax;
// an iPad selected.
CORVANE_SCENE("tile-long") {
  const std::string tricky = "%s ##x ###y";
  const std::string ipad = "Jo's iPad Pro 12.9-inch (6th generation) " + tricky + " %n%n!!!";  // 60
  const std::string phone = "The kitchen iPhone that everybody uses " + tricky + " %d%d%d%d%";  // 60
  ctx.h.deliver(WorkerMessage{WorkerMessage::Devices{std::vector{
      corvane::device::Device{"00008101-000A1B2C3D4E001E", phone, "17.4.1 (21E236) " + tricky + " build", 1, nullptr},
      corvane::device::Device{"00008112-0011223344556677", ipad, "17.5 " + tricky + " beta 3 (21F5048f)", 2, nullptr}}}});
  ctx.h.app->selected_device = "00008112-0011223344556677";
  ctx.h.app->account = test_account("Jo Doe's extraordinarily long team " + tricky + " name", "TEAM000001");
  ctx.h.app->account->apple_id = "jo.doe.with.a.very.long.address." + tricky + "@example.com";
  const std::string long_version = "0.11.9.20240101-" + tricky + "-nightly+abcdef";
  ctx.h.deliver(WorkerMessage{WorkerMessage::InstalledApp{"00008112-0011223344556677",
                                                          corvane::device::AppInstallation{"org.tarnwick.halvex", long_version},
                                                          false}});
  ctx.h.app->last_failure = app::InstallFailure{
      "00008112-0011223344556677",
      "installing Halvex: " + tricky + " the device refused the upload because its storage is full"};
  release(ctx, "0.12.0.20240202-" + tricky + "-nightly+0123456789", tricky + " notes that say %s and %n.");
  ctx.h.deliver(WorkerMessage{WorkerMessage::CorvaneUpdate{"0.1.2-" + tricky + "-a-very-long-prerelease-tag", "https://example.com"}});
}
