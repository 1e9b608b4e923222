// The main screen on a headless context: the App of the logic tests (recorded jobs, a
// fake clock, real channels) drawn by gui::update, clicked through the item probe. The
// tile's buttons, the side panel's rows, "Refresh", the account card and its chip, the
// newer-Corvane link and the status blocks' remembered height.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvane/gui/frame.hpp"
#include "corvane/gui/main_screen.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/headless_imgui.hpp"
#include "tests/support/scoped_env.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::AppHarness;
using corvane::testing::test_account;
using corvane::testing::test_device;
using worker::WorkerMessage;
using ::testing::HasSubstr;

namespace {

// Each test starts from the same state: P1 and P2 listed, P1 selected, an account present and no
// recorded jobs. Tests change the App by delivering a worker message or by setting a field
// directly, then draw a frame and read what the item probe saw.
class Tile : public corvane::testing::HeadlessImGui {
 protected:
  void SetUp() override {
    HeadlessImGui::SetUp();
    h.create();
    // Drops whatever create() recorded. It is cleared again after the device listing, because the
    // tests count installs and listings from zero.
    h.jobs->clear();
    // Two iPhones; the first is selected by the listing. Signed in with an Apple ID.
    h.deliver(WorkerMessage{WorkerMessage::Devices{std::vector{test_device("P1", "Jo's iPhone"),
                                                               test_device("P2", "Second phone")}}});
    // Set directly, with no sign-in message. Without an account the install button is disabled,
    // which one test below brings about by resetting this field.
    h.app->account = test_account();
    h.jobs->clear();
  }
  // Every frame gets the same App, images and frame state, so what one frame leaves behind is
  // there for the next.
  std::function<void()> body() {
    return [this] { gui::update(*h.app, images, state); };
  }
  void draw() { raw_frame(kNowhere, false, body()); }
  void click(std::string_view label, std::string_view kind) { click_item(label, kind, body()); }
  // Reports the outcome of a look at the device: nullopt means Halvex was not found on it, which
  // gives the "Install Halvex" button, while a version gives "Reinstall" or "Update to".
  void installed(const std::string& udid, std::optional<std::string> version) {
    std::optional<device::AppInstallation> found;
    if (version) found = device::AppInstallation{"org.tarnwick.halvex", *version};
    h.deliver(WorkerMessage{WorkerMessage::InstalledApp{udid, found, false}});
  }
  // Draws first, so that the probe reflects changes made since the last frame; null means the item
  // was not drawn. Use probe.find directly to compare items of one and the same frame.
  const gui::ProbedItem* item(std::string_view label, std::string_view kind) {
    draw();
    return probe.find(label, kind);
  }

  AppHarness h;
  gui::Images images;
  gui::FrameState state;
};

}  // namespace

// The jobs are recorded and no worker message follows the click, so the "Starting" step can only
// come from the click itself.
TEST_F(Tile, InstallStartsOneInstallAndShowsStartingAtOnce) {
  installed("P1", std::nullopt);
  click("Install Halvex", "button");
  ASSERT_EQ(h.jobs->installs.size(), 1u);
  EXPECT_EQ(h.jobs->installs[0].device.udid, "P1");
  EXPECT_FALSE(h.jobs->installs[0].request.renew);
  ASSERT_TRUE(h.app->job);
  EXPECT_EQ(h.app->job->step, "Starting");
  // The frame after the click shows the progress row in place of the buttons.
  draw();
  EXPECT_EQ(probe.find("Install Halvex", "button"), nullptr);
  EXPECT_NE(probe.find("progress", "track"), nullptr);
  EXPECT_EQ(probe.find("progress", "bar"), nullptr);  // 0: nothing filled
}

TEST_F(Tile, RenewStartsARenewal) {
  installed("P1", "0.12.0");
  click("Renew signature", "link");
  ASSERT_EQ(h.jobs->installs.size(), 1u);
  // A renewal goes through the same list as an install; only this flag tells them apart.
  EXPECT_TRUE(h.jobs->installs[0].request.renew);
}

TEST_F(Tile, AJobOfAnotherDeviceDisablesBothButtons) {
  installed("P1", "0.12.0");
  // P1 is selected but the running job belongs to P2, so the tile must block its buttons without
  // showing progress that is not its own.
  h.app->job = app::JobProgress{"P2", "Signing and installing", 0.5f};
  const gui::ProbedItem* reinstall = item("Reinstall", "button");
  ASSERT_NE(reinstall, nullptr);
  EXPECT_FALSE(reinstall->enabled);
  const gui::ProbedItem* renew = item("Renew signature", "link");
  ASSERT_NE(renew, nullptr);
  EXPECT_FALSE(renew->enabled);
  // Looking disabled is not enough: clicks on both must also leave the install list empty.
  click("Reinstall", "button");
  click("Renew signature", "link");
  EXPECT_TRUE(h.jobs->installs.empty());
  EXPECT_EQ(probe.find("progress", "track"), nullptr);
}

TEST_F(Tile, SettingsLinkCardAndChipOpenTheSettings) {
  h.app->account.reset();
  const gui::ProbedItem* install = item("Install Halvex", "button");
  ASSERT_NE(install, nullptr);
  EXPECT_FALSE(install->enabled);
  click("Settings", "link");
  EXPECT_EQ(h.app->sheet.page, app::SheetPage::Settings);

  for (const char* kind : {"card", "chip"}) {
    SCOPED_TRACE(kind);
    // Cleared before each click, so that the page must be set by this item and not left over from
    // the one before.
    h.app->sheet.page.reset();
    // The card is labelled with the account, here reset; when signed in its label is the e-mail
    // address instead. The chip's label does not change.
    const std::string label = std::string(kind) == "card" ? "Not signed in" : "Settings and activity";
    click(label, kind);
    EXPECT_EQ(h.app->sheet.page, app::SheetPage::Settings);
  }
}

TEST_F(Tile, TheChipShowsItsHoverText) {
  const gui::ProbedItem* chip = item("Settings and activity", "chip");
  ASSERT_NE(chip, nullptr);
  raw_frame(chip->centre(), false, body());
  // ImGui copies Active into WasActive when a new frame begins, so after this second frame
  // WasActive tells whether the tooltip was drawn in the first.
  raw_frame(chip->centre(), false, body());
  ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_NE(tooltip, nullptr);
  EXPECT_TRUE(tooltip->WasActive);
}

TEST_F(Tile, ARowSelectsItsDeviceAndKeepsIt) {
  click("Second phone", "row");
  EXPECT_EQ(h.app->selected_device, "P2");
  const gui::ProbedItem* row = item("Second phone", "row");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->has_state("selected"));
  EXPECT_FALSE(item("Jo's iPhone", "row")->has_state("selected"));
  // A second click on the selected row must not toggle the selection off.
  click("Second phone", "row");
  EXPECT_EQ(h.app->selected_device, "P2");
}

TEST_F(Tile, RefreshListsAtOnceAndRestartsTheTimerEachTime) {
  click("Refresh", "link");
  ASSERT_EQ(h.jobs->device_listings.size(), 1u);
  EXPECT_EQ(h.app->last_device_refresh, h.clock->mono_now);
  h.clock->advance(3s);
  // The first listing has not been answered yet, and the click must start another all the same.
  click("Refresh", "link");
  EXPECT_EQ(h.jobs->device_listings.size(), 2u);
  EXPECT_EQ(h.app->last_device_refresh, h.clock->mono_now);
  // Both end (with the same two iPhones); the periodic listing counts from the last click.
  for (int listing = 0; listing < 2; ++listing)
    h.deliver(WorkerMessage{WorkerMessage::Devices{std::vector{test_device("P1", "Jo's iPhone"),
                                                               test_device("P2", "Second phone")}}});
  // The period is 15 seconds. The clicks came at 0 s and 3 s, so this frame is at 17 s: a timer
  // still counting from the first click would already have listed at 15 s. The next frame, at 18
  // s, is 15 s after the second click and lists.
  h.clock->advance(14s);
  draw();
  EXPECT_EQ(h.jobs->device_listings.size(), 2u);
  h.clock->advance(1s);
  draw();
  EXPECT_EQ(h.jobs->device_listings.size(), 3u);
}

TEST_F(Tile, TheNewerCorvaneLinkOpensItsPageAboveTheCard) {
  EXPECT_EQ(item("Corvane 0.1.2 is out", "link"), nullptr);
  h.deliver(WorkerMessage{WorkerMessage::CorvaneUpdate{"0.1.2", "https://example.com/corvane"}});
  const gui::ProbedItem* link = item("Corvane 0.1.2 is out", "link");
  ASSERT_NE(link, nullptr);
  // Looked up without another draw, so link and card are measured in the same frame.
  const gui::ProbedItem* card = probe.find("jo@example.com", "card");
  ASSERT_NE(card, nullptr);
  EXPECT_NEAR(card->min.y - link->max.y, 4, 0.5);
  EXPECT_NEAR(card->max.y, 680 - 14, 0.5);  // at the panel's foot

  // The page goes to the desktop's opener: an xdg-open stand-in first on PATH records it.
  platform::fs::TempDir records{"corvane-xdg-open"};
  corvane::testing::ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("PATH", std::string(CORVANE_SOURCE_DIR) + "/tests/fakes/xdg-open:" + (path ? path : "/usr/bin:/bin"));
  env.set("FAKE_XDG_OPEN_DIR", records.path().string());
  click("Corvane 0.1.2 is out", "link");
  // The opener runs detached: wait for its record.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> runs;
  // Ends at the first record or after 20 seconds. On a timeout the list stays empty and the
  // comparison below fails.
  while (runs.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator(records.path())) {
      // Names ending in .tmp are passed over, so a record counts only once it has another name.
      if (entry.path().extension() != ".tmp") runs.push_back(corvane::testing::read_text(entry.path()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly one run with one NUL-terminated argument. The NUL is appended as a char, because a
  // string built from a plain literal would stop before it.
  EXPECT_EQ(runs, std::vector<std::string>{std::string("https://example.com/corvane") + '\0'});
}

TEST_F(Tile, RowsAreByPositionNotByName) {
  // Names that ImGui would read as ids ("###" restarts the hash): each row still its own.
  h.deliver(WorkerMessage{WorkerMessage::Devices{std::vector{test_device("P1", "%s ##x ###y"),
                                                             test_device("P2", "%n ###y")}}});
  // Both names end in "###y", so used as ImGui labels they would hash to the same id. P1 starts
  // out selected, hence P2 is clicked first: each click has to change the selection.
  click("%n ###y", "row");
  EXPECT_EQ(h.app->selected_device, "P2");
  click("%s ##x ###y", "row");
  EXPECT_EQ(h.app->selected_device, "P1");
}

TEST_F(Tile, TheStatusBlocksHeightFollowsTheirTextsBothWays) {
  installed("P1", "0.12.0");
  // Narrow columns wrap the details over more lines.
  ImGui::GetIO().DisplaySize = ImVec2(760, 680);
  // The height is remembered between frames, so a new width gets a few frames to settle before it
  // is read.
  for (int i = 0; i < 3; ++i) draw();
  const float narrow = h.app->tile_height;
  ImGui::GetIO().DisplaySize = ImVec2(1400, 680);
  for (int i = 0; i < 3; ++i) draw();
  const float wide = h.app->tile_height;
  EXPECT_GT(narrow, 0);
  // Catches a height that can only grow; the return to 760 below catches one that can only shrink.
  EXPECT_LT(wide, narrow);
  // And back: the taller texts are remembered again.
  ImGui::GetIO().DisplaySize = ImVec2(760, 680);
  for (int i = 0; i < 3; ++i) draw();
  EXPECT_FLOAT_EQ(h.app->tile_height, narrow);
  // Both blocks end level: the shorter one is padded at its foot.
  const gui::ProbedItem* signature = probe.find("Signature", "block");
  const gui::ProbedItem* unique_id = probe.find("UniqueID", "block");
  ASSERT_NE(signature, nullptr);
  ASSERT_NE(unique_id, nullptr);
  EXPECT_FLOAT_EQ(signature->max.y, unique_id->max.y);
  // The remembered height is the height the blocks are really drawn at, to within a point.
  EXPECT_NEAR(signature->max.y - signature->min.y, narrow, 1);
}

TEST_F(Tile, TheButtonRowWrapsWhenRenewDoesNotFit) {
  // Older than the 0.12.0 release delivered next, so the button offers an update and not a
  // reinstall.
  installed("P1", "0.11.9");
  h.deliver(WorkerMessage{WorkerMessage::HalvexRelease{
      settings::Release{"0.12.0", "https://example.com/Halvex.ipa", std::string(64, 'a'), 1, ""}}});
  draw();
  const gui::ProbedItem* button = probe.find("Update to 0.12.0", "button");
  const gui::ProbedItem* renew = probe.find("Renew signature", "link");
  ASSERT_NE(button, nullptr);
  ASSERT_NE(renew, nullptr);
  // Side by side, the link centred on the button's line.
  EXPECT_NEAR(renew->min.x, button->max.x + 18, 0.5);
  EXPECT_NEAR((renew->min.y + renew->max.y) / 2, (button->min.y + button->max.y) / 2, 1);

  // A version long enough to fill the row: the button is cut to the tile, Renew goes below.
  h.deliver(WorkerMessage{WorkerMessage::HalvexRelease{
      settings::Release{"0.12.0." + std::string(120, '9'), "u", std::string(64, 'a'), 1, ""}}});
  draw();
  const gui::ProbedItem* cut = nullptr;
  for (const auto& item : probe.items()) {
    // Found by prefix, since where the label is cut depends on the room and the full text never
    // appears.
    if (item.kind == "button" && item.label.rfind("Update to 0.12.0.", 0) == 0) cut = &item;
  }
  ASSERT_NE(cut, nullptr);
  EXPECT_THAT(cut->label, HasSubstr("\u2026"));
  renew = probe.find("Renew signature", "link");
  ASSERT_NE(renew, nullptr);
  EXPECT_NEAR(renew->min.y, cut->max.y + 10, 0.5);
  EXPECT_NEAR(renew->min.x, cut->min.x, 0.5);
  // Both stay inside the central panel's column.
  EXPECT_LE(cut->max.x, 980 - 36 + 0.5);
}

TEST_F(Tile, ThePercentageStaysOnOneLineAtEveryWholePercent) {
  installed("P1", "1.0");
  for (const ImVec2 screen : {ImVec2(980, 680), ImVec2(600, 440)}) {
    ImGui::GetIO().DisplaySize = screen;
    // All 101 values are drawn because the text's width changes with its digits, and a wrap might
    // show at only a few of them.
    for (int percent = 0; percent <= 100; ++percent) {
      SCOPED_TRACE(::testing::Message() << screen.x << " wide, " << percent << " %");
      h.app->job = app::JobProgress{"P1", "Signing and installing", static_cast<float>(percent) / 100};
      const gui::ProbedItem* shown = item("percent", "text");
      ASSERT_NE(shown, nullptr);
      // One line of 12-point text is about 15 high; two would be 30.
      EXPECT_LT(shown->max.y - shown->min.y, 20);
      const gui::ProbedItem* track = probe.find("progress", "track");
      ASSERT_NE(track, nullptr);
      EXPECT_LE(shown->max.x, track->max.x + 0.5f);
      EXPECT_LT(shown->max.y, track->min.y);
    }
  }
}

TEST_F(Tile, AFailureWrapsAtBlanksKeepingVersionsAndAddressesWhole) {
  installed("P1", "1.0");
  const std::string failure =
      "Couldn't install Halvex on Jo's iPhone: this build of its ROMs needs 0.11.6.4 or newer, and the list of "
      "builds is at http://127.0.0.1:9/latest for now";
  // Tied to P1, the selected device, whose tile is the one drawn.
  h.app->last_failure = app::InstallFailure{"P1", failure};
  for (const ImVec2 screen : {ImVec2(980, 680), ImVec2(600, 440)}) {
    SCOPED_TRACE(screen.x);
    ImGui::GetIO().DisplaySize = screen;
    draw();
    std::vector<std::string> lines;
    for (const auto& i : probe.items()) {
      // Keeps only lines that are exact pieces of the message, which leaves out other wrapped
      // texts. A line with an added hyphen or ellipsis would drop out too.
      if (i.kind == "line" && failure.find(i.label) != std::string::npos) lines.push_back(i.label);
    }
    // With a single line nothing would have wrapped and the checks below would prove nothing.
    ASSERT_GE(lines.size(), 2u) << probe.to_json();
    bool version = false, address = false;
    for (const auto& line : lines) {
      // A version split as "0.11." and "6.4" would be whole in no line, leaving the flag false;
      // the address is checked the same way.
      version |= line.find("0.11.6.4") != std::string::npos;
      address |= line.find("http://127.0.0.1:9/latest") != std::string::npos;
      // The blank at which a line breaks is not kept at its end.
      EXPECT_NE(line.back(), ' ');
    }
    EXPECT_TRUE(version);
    EXPECT_TRUE(address);
  }
}
