// The settings sheet on a headless ImGui context: the window's frame drawn over the App of
// the logic tests (recorded jobs, a scripted file chooser, a fake keychain, a temporary
// configuration folder), with clicks and keys fed in and the controls found by the item
// probe. Saves are counted by watching the folder for config.json being renamed into place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "corvane/app/sheet_views.hpp"
#include "corvane/gui/frame.hpp"
#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/settings_sheet.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/headless_imgui.hpp"
#include "tests/support/secret_text.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
namespace settings = corvane::settings;
using corvane::testing::AppHarness;
using corvane::testing::test_account;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Counts config.json replacing itself in the configuration folder: every save renames a
// finished temporary file over it.
class SaveCounter {
 public:
  explicit SaveCounter(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    // The temporary file's creation is watched too: the kernel merges an event into an
    // identical one still unread, and a save's creation separates two saves' renames.
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE), 0) << std::strerror(errno);
  }
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;
  ~SaveCounter() { close(fd_); }

  // The saves since the last call.
  int take() {
    int saves = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return saves;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string_view(event->name) == "config.json") ++saves;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_ = -1;
};

std::string clipboard;
void remember_clipboard(void*, const char* text) { clipboard = text; }

class Sheet : public corvane::testing::HeadlessImGui {
 protected:
  void SetUp() override {
    HeadlessImGui::SetUp();
    ImGuiIO& io = ImGui::GetIO();
    io.SetClipboardTextFn = remember_clipboard;
    io.KeyMap[ImGuiKey_A] = kKeyA;
    io.KeyMap[ImGuiKey_C] = kKeyC;
    io.KeyMap[ImGuiKey_Enter] = kEnterKey;
    clipboard.clear();
    gui::install_item_probe(&probe);
  }
  void TearDown() override {
    gui::install_item_probe(nullptr);
    HeadlessImGui::TearDown();
  }

  // Creates the App (after the test wrote its settings) and opens the sheet on `page`.
  void open(app::SheetPage page = app::SheetPage::Settings) {
    h.create();
    draw();  // a frame without dialogs: the keyboard holds nothing of an earlier test's
    h.jobs->clear();
    h.app->sheet.page = page;
    saves.emplace(h.home.dir());
    draw();
    draw();
  }

  void draw(ImVec2 mouse = ImVec2(-100, -100), bool down = false, int key = -1) {
    ImGuiIO& io = ImGui::GetIO();
    if (key >= 0) io.KeysDown[key] = true;
    raw_frame(mouse, down, [&] { gui::update(*h.app, images, state); }, key == kEscapeKey);
    if (key >= 0) io.KeysDown[key] = false;
  }
  void click_at(ImVec2 at) {
    draw(at);
    draw(at, true);
    draw(at);
  }
  const gui::ProbedItem& item(std::string_view label, std::string_view kind) {
    const gui::ProbedItem* found = probe.find(label, kind);
    if (found == nullptr) {
      ADD_FAILURE() << "no " << kind << " \"" << label << "\" in " << probe.to_json();
      static const gui::ProbedItem none{};
      return none;
    }
    return *found;
  }
  bool has(std::string_view label, std::string_view kind) { return probe.find(label, kind) != nullptr; }
  // The sheet's scroll area.
  ImGuiWindow* body() {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (w->ParentWindow != nullptr && std::string_view(w->ParentWindow->Name) == gui::kSheetWindow &&
          std::string_view(w->Name).find(gui::kSheetBody) != std::string_view::npos) {
        return w;
      }
    }
    return nullptr;
  }
  // Scrolls the sheet until the item is in view (items under the sheet's fold are clipped
  // away, and a click there would land on the backdrop); returns its centre.
  ImVec2 reveal(std::string_view label, std::string_view kind) {
    ImGuiWindow* scroll = body();
    // Some widgets record nothing while clipped: look at the top, then at the foot.
    for (float to : {0.0f, FLT_MAX}) {
      if (scroll == nullptr || has(label, kind)) break;
      ImGui::SetScrollY(scroll, std::min(to, scroll->ScrollMax.y));
      draw();
      draw();
    }
    const gui::ProbedItem& it = item(label, kind);
    if (scroll == nullptr || !scroll->InnerRect.Contains(ImRect(it.min, it.max))) {
      if (scroll != nullptr) {
        ImGui::SetScrollY(scroll, std::max(0.0f, scroll->Scroll.y + it.min.y - scroll->InnerRect.Min.y - 40));
      }
      draw();
      draw();
    }
    return item(label, kind).centre();
  }
  void click(std::string_view label, std::string_view kind) { click_at(reveal(label, kind)); }
  void press(int key) {
    draw();
    draw(ImVec2(-100, -100), false, key);
    draw();
  }
  // Clicks into the text field with that hint and types `text` within one frame.
  void type_into(std::string_view hint, const char* text) {
    const ImVec2 at = reveal(hint, "field");
    click_at(at);
    ImGui::GetIO().AddInputCharactersUTF8(text);
    draw(at);
  }
  // The label of the control that has the keyboard ("" when none has it).
  std::string focused() const {
    for (const auto& i : probe.items()) {
      if (i.kind == "focus") return i.label;
    }
    return "";
  }
  void tab(bool backwards = false) {
    ImGui::GetIO().KeyShift = backwards;
    press(kTabKey);
    ImGui::GetIO().KeyShift = false;
  }
  // Tabs until that control has the keyboard; fails the test when it never does.
  void tab_to(std::string_view label) {
    for (int i = 0; i < 30 && focused() != label; ++i) tab();
    if (focused() != label) ADD_FAILURE() << "Tab never reached \"" << label << "\"";
  }
  void type(const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    draw();
  }
  settings::Config on_disk() const {
    return settings::Config::from_json(corvane::testing::read_text(h.home.dir() / "config.json"));
  }
  std::string file_text() const { return corvane::testing::read_text(h.home.dir() / "config.json"); }

  // Signs out of an account whose password is remembered or not (then the keychain's
  // removal fails, which only the process log hears of).
  void sign_out(bool remembered) {
    settings::Config config;
    config.apple_id = "jo@example.com";
    config.remember_password = true;
    h.write_config(config);
    if (remembered) h.keychain["jo@example.com"] = "pw";
    open();
    h.app->signing_in = false;  // the remembered password signed in at the start
    h.app->account = test_account();
    h.app->password = corvane::testing::secret("pw");
    draw();
    click("Sign out", "button");
    EXPECT_EQ(h.keychain_removals, std::vector<std::string>{"jo@example.com"});
    EXPECT_TRUE(h.keychain.empty());
    EXPECT_FALSE(h.app->account);
    EXPECT_EQ(h.app->password.text(), "");
    EXPECT_EQ(saves->take(), 1);
    EXPECT_FALSE(on_disk().remember_password);
    EXPECT_TRUE(h.app->activity_log.empty());
    draw();
    EXPECT_TRUE(has("Sign in", "button")) << probe.to_json();
  }

  static constexpr int kKeyA = 65;
  static constexpr int kKeyC = 67;
  static constexpr int kEnterKey = 13;

  AppHarness h;
  gui::ItemProbe probe;
  gui::Images images;
  gui::FrameState state;
  std::optional<SaveCounter> saves;
};

}  // namespace

TEST_F(Sheet, EditsSaveOncePerFrameAndQuietFramesNever) {
  open();
  const ImVec2 at = reveal("ambrel's default", "field");
  click_at(at);
  for (int i = 0; i < 3; ++i) draw(at);
  EXPECT_EQ(saves->take(), 0);
  // Two characters, two edits, one frame: one save.
  ImGui::GetIO().AddInputCharactersUTF8("ab");
  draw(at);
  EXPECT_EQ(saves->take(), 1);
  EXPECT_EQ(on_disk().anisette_url, "ab");
  for (int i = 0; i < 5; ++i) draw(at);
  EXPECT_EQ(saves->take(), 0);
}

TEST_F(Sheet, TheModeSwitchSavesAtOnceAndKeepsTheAccount) {
  open();
  h.app->account = test_account();
  draw();
  EXPECT_TRUE(has("Sign out", "button"));
  click("Certificate", "segment");
  EXPECT_EQ(saves->take(), 1);
  EXPECT_EQ(on_disk().signing, settings::SigningMode::Certificate);
  EXPECT_TRUE(h.app->account);
  draw();
  EXPECT_TRUE(has("Certificate", "file_row"));
  EXPECT_TRUE(has("Profile", "file_row"));
  EXPECT_FALSE(has("Sign out", "button"));
  EXPECT_TRUE(item("Certificate", "segment").has_state("selected"));
}

TEST_F(Sheet, AFailedSaveIsLogged) {
  open();
  // A file where the configuration folder should be.
  std::filesystem::remove_all(h.home.dir());
  corvane::testing::write_text(h.home.dir(), "not a folder");
  click("Certificate", "segment");
  ASSERT_EQ(h.app->activity_log.size(), 1u);
  EXPECT_TRUE(h.app->activity_log[0].starts_with("couldn't save the settings: ")) << h.app->activity_log[0];
  EXPECT_EQ(h.app->config.signing, settings::SigningMode::Certificate);
}

TEST_F(Sheet, SignInNeedsAnAppleIdAndAPassword) {
  open();
  EXPECT_FALSE(item("Sign in", "button").enabled);
  type_into("name@example.com", "  jo@example.com ");
  EXPECT_FALSE(item("Sign in", "button").enabled);
  type_into("Required", " pass ");
  draw();
  ASSERT_TRUE(item("Sign in", "button").enabled);
  click("Sign in", "button");
  ASSERT_EQ(h.jobs->sign_ins.size(), 1u);
  EXPECT_EQ(h.jobs->sign_ins[0].apple_id, "jo@example.com");
  EXPECT_EQ(h.jobs->sign_ins[0].password.text(), " pass ");
  EXPECT_TRUE(h.app->signing_in);
  // The typed Apple ID is saved as typed; the password never.
  EXPECT_EQ(on_disk().apple_id, "  jo@example.com ");
  EXPECT_THAT(file_text(), Not(HasSubstr("pass ")));
}

TEST_F(Sheet, EnterInThePasswordFieldLooksOnlyAtThePassword) {
  open();
  type_into("Required", "pw");
  press(kEnterKey);
  ASSERT_EQ(h.jobs->sign_ins.size(), 1u);
  EXPECT_EQ(h.jobs->sign_ins[0].apple_id, "");

  // While that sign-in runs, Enter starts no other.
  type_into("Required", "x");
  press(kEnterKey);
  EXPECT_EQ(h.jobs->sign_ins.size(), 1u);
}

TEST_F(Sheet, WhileSigningInThePillStartsNothingAndTheFieldsStayEditable) {
  h.write_config([] {
    settings::Config c;
    c.apple_id = "jo@example.com";
    return c;
  }());
  open();
  h.app->password = corvane::testing::secret("pw");
  h.app->signing_in = true;
  draw();
  EXPECT_FALSE(has("Sign in", "button"));
  const auto& pill = item("Signing in", "pill");
  EXPECT_FALSE(pill.enabled);
  click_at(pill.centre());
  EXPECT_TRUE(h.jobs->sign_ins.empty());
  type_into("name@example.com", "x");
  EXPECT_EQ(h.app->config.apple_id, "jo@example.comx");
}

TEST_F(Sheet, SignOutWithARememberedPassword) { sign_out(true); }
TEST_F(Sheet, SignOutWhenTheKeychainRemovalFails) { sign_out(false); }

TEST_F(Sheet, FileRowsAskWithTheirFilterAndSaveWhatWasChosen) {
  h.write_config([] {
    settings::Config c;
    c.signing = settings::SigningMode::Certificate;
    return c;
  }());
  open();
  h.chooser->answers.push_back(app::Chosen{"/home/jo/dev.p12"});
  click("Certificate", "file_row");
  h.chooser->answers.push_back(app::Chosen{"/home/jo/wild.mobileprovision"});
  click("Profile", "file_row");
  EXPECT_EQ(h.chooser->asked, (std::vector<app::FileFilter>{app::kCertificateFilter, app::kProfileFilter}));
  EXPECT_EQ(saves->take(), 2);
  EXPECT_EQ(on_disk().p12_path, std::filesystem::path("/home/jo/dev.p12"));
  EXPECT_EQ(on_disk().profile_path, std::filesystem::path("/home/jo/wild.mobileprovision"));

  // A cancel changes and saves nothing.
  click("Certificate", "file_row");
  EXPECT_EQ(saves->take(), 0);
  EXPECT_EQ(h.app->config.p12_path, std::filesystem::path("/home/jo/dev.p12"));
  EXPECT_TRUE(h.app->activity_log.empty());
}

TEST_F(Sheet, ChooserPathsThatAreNotUtf8AndMissingChoosersAreLogged) {
  h.write_config([] {
    settings::Config c;
    c.signing = settings::SigningMode::Certificate;
    return c;
  }());
  open();
  h.chooser->answers.push_back(app::Chosen{"/home/jo/\xFF.p12"});
  click("Certificate", "file_row");
  h.chooser->answers.push_back(app::Failed{"no portal; zenity: not found"});
  click("Profile", "file_row");
  EXPECT_EQ(saves->take(), 0);
  EXPECT_FALSE(h.app->config.p12_path);
  EXPECT_FALSE(h.app->config.profile_path);
  EXPECT_EQ(h.app->activity_log,
            (std::deque<std::string>{"couldn't use /home/jo/\xEF\xBF\xBD.p12: path contains invalid UTF-8 characters",
                                     "couldn't open a file chooser: no portal; zenity: not found"}));
}

TEST_F(Sheet, TheIpaSource) {
  open();
  // Cancelled: still the newest release, nothing saved.
  click("An IPA file", "segment");
  EXPECT_EQ(h.chooser->asked, std::vector<app::FileFilter>{app::kHalvexFilter});
  EXPECT_EQ(saves->take(), 0);
  draw();
  EXPECT_TRUE(item("Newest from Tarnwick", "segment").has_state("selected"));
  EXPECT_FALSE(has("Another file", "link"));

  h.chooser->answers.push_back(app::Chosen{"/home/jo/Halvex-1.ipa"});
  click("An IPA file", "segment");
  EXPECT_EQ(saves->take(), 1);
  EXPECT_EQ(on_disk().ipa_source, settings::IpaSource::local("/home/jo/Halvex-1.ipa"));
  draw();
  EXPECT_TRUE(item("An IPA file", "segment").has_state("selected"));

  h.chooser->answers.push_back(app::Chosen{"/home/jo/Halvex-2.ipa"});
  click("Another file", "link");
  EXPECT_EQ(saves->take(), 1);
  EXPECT_EQ(on_disk().ipa_source, settings::IpaSource::local("/home/jo/Halvex-2.ipa"));

  click("Newest from Tarnwick", "segment");
  EXPECT_EQ(saves->take(), 1);
  EXPECT_EQ(on_disk().ipa_source, settings::IpaSource::latest());
  EXPECT_EQ(h.chooser->asked.size(), 3u);
}

TEST_F(Sheet, TurningTssOffWaitsForTheConfirmation) {
  open();
  click("Turn off TSS validation", "check_box");
  EXPECT_EQ(h.app->confirm_off, app::ValidationSwitch::Tss);
  EXPECT_TRUE(h.app->config.tss_validation);
  EXPECT_EQ(saves->take(), 0);
  draw();
  EXPECT_FALSE(item("Turn off TSS validation", "check_box").has_state("checked"));  // shown unticked

  // Cancel and Escape change nothing.
  click("Cancel", "button");
  EXPECT_FALSE(h.app->confirm_off);
  click("Turn off TSS validation", "check_box");
  press(kEscapeKey);
  EXPECT_FALSE(h.app->confirm_off);
  EXPECT_TRUE(h.app->sheet.is_open());  // Escape closed only the dialog on top
  EXPECT_TRUE(h.app->config.tss_validation);
  EXPECT_EQ(saves->take(), 0);
  EXPECT_TRUE(h.app->activity_log.empty());

  click("Turn off TSS validation", "check_box");
  draw();  // the dialog opens in the frame after the tick
  click("Turn Off", "button");
  EXPECT_FALSE(h.app->config.tss_validation);
  EXPECT_TRUE(h.app->config.trust_store_validation);
  EXPECT_FALSE(on_disk().tss_validation);
  EXPECT_EQ(h.app->activity_log,
            std::deque<std::string>{"TSS validation turned off: applies with the next install or renewal of Halvex"});
  draw();
  EXPECT_TRUE(item("Turn off TSS validation", "check_box").has_state("checked"));

  // Unticking turns it back on at once.
  saves->take();
  click("Turn off TSS validation", "check_box");
  EXPECT_TRUE(h.app->config.tss_validation);
  EXPECT_FALSE(h.app->confirm_off);
  EXPECT_EQ(saves->take(), 1);
  EXPECT_TRUE(on_disk().tss_validation);
}

TEST_F(Sheet, CopyPutsTheLogOnTheClipboard) {
  open(app::SheetPage::Activity);
  EXPECT_FALSE(has("Copy", "link"));
  h.app->log("first");
  h.app->log("");
  h.app->log(std::string("with\0nul", 8));
  draw();
  click("Copy", "link");
  EXPECT_EQ(clipboard, "first\n\nwith\xEF\xBF\xBDnul");
}

TEST_F(Sheet, TheTabsSwitchThePage) {
  open();
  click("Activity", "segment");
  EXPECT_EQ(h.app->sheet.page, app::SheetPage::Activity);
  click("Settings", "segment");
  EXPECT_EQ(h.app->sheet.page, app::SheetPage::Settings);
  click("Done", "button");
  EXPECT_FALSE(h.app->sheet.is_open());
  EXPECT_EQ(saves->take(), 0);
}

TEST_F(Sheet, EscapeWhileTypingAnAddressKeepsIt) {
  open();
  type_into("ambrel's default", "https://ani.example.org");
  press(kEscapeKey);
  EXPECT_FALSE(h.app->sheet.is_open());
  EXPECT_EQ(h.app->config.anisette_url, "https://ani.example.org");
  EXPECT_EQ(on_disk().anisette_url, "https://ani.example.org");
}

TEST_F(Sheet, TheP12PasswordIsNeverWritten) {
  h.write_config([] {
    settings::Config c;
    c.signing = settings::SigningMode::Certificate;
    return c;
  }());
  open();
  type_into("The .p12's password", "hunter2");
  EXPECT_EQ(h.app->p12_password.text(), "hunter2");
  h.chooser->answers.push_back(app::Chosen{"/home/jo/dev.p12"});
  click("Certificate", "file_row");
  EXPECT_EQ(saves->take(), 1);
  EXPECT_THAT(file_text(), Not(HasSubstr("hunter2")));
}

TEST_F(Sheet, PasswordFieldsRefuseCopy) {
  open();
  const auto copy = [&] {
    ImGui::GetIO().KeyCtrl = true;
    press(kKeyA);
    press(kKeyC);
    ImGui::GetIO().KeyCtrl = false;
  };
  type_into("Required", "hunter2");
  copy();
  EXPECT_EQ(clipboard, "");
  // The same keys in a plain field do copy, so the check above can fail.
  type_into("name@example.com", "jo");
  copy();
  EXPECT_EQ(clipboard, "jo");

  click("Certificate", "segment");
  clipboard.clear();
  type_into("The .p12's password", "hunter2");
  copy();
  EXPECT_EQ(clipboard, "");
}

TEST_F(Sheet, OpeningOnTheSignInFormGivesTheKeyboardToTheFirstFieldToFill) {
  struct Case {
    const char* apple_id;
    const char* focused;  // the field's hint
    const char* other;
  };
  for (const Case& c : {Case{"", "name@example.com", "Required"}, Case{"jo@example.com", "Required", "name@example.com"}}) {
    SCOPED_TRACE(c.apple_id);
    settings::Config config;
    config.apple_id = c.apple_id;
    h.write_config(config);
    open();
    draw();
    EXPECT_TRUE(item(c.focused, "field").has_state("active"));
    EXPECT_FALSE(item(c.other, "field").has_state("active"));
    // Closed and opened again: the keyboard comes back to it.
    press(kEscapeKey);
    ASSERT_FALSE(h.app->sheet.page);
    h.app->sheet.page = app::SheetPage::Settings;
    draw();
    draw();
    EXPECT_TRUE(item(c.focused, "field").has_state("active"));
    press(kEscapeKey);  // the next case opens the sheet afresh
  }
}

TEST_F(Sheet, EnterInTheAppleIdFieldHandsTheTypingToThePassword) {
  open();
  type("jo@example.com");
  press(kEnterKey);
  draw();
  type("secret");
  EXPECT_EQ(h.app->config.apple_id, "jo@example.com");
  EXPECT_EQ(h.app->password.text(), "secret");
  EXPECT_TRUE(h.jobs->sign_ins.empty());  // Enter there signs nobody in
}

TEST_F(Sheet, TheCertificateFormTakesTheTypingInItsP12Password) {
  struct Case {
    const char* how;
    bool opened_on_it;
  };
  for (const Case& c : {Case{"opened on it", true}, Case{"switched to it", false}}) {
    SCOPED_TRACE(c.how);
    settings::Config config;
    config.apple_id = "jo@example.com";
    if (c.opened_on_it) config.signing = settings::SigningMode::Certificate;
    h.write_config(config);
    open();
    if (!c.opened_on_it) click("Certificate", "segment");
    draw();
    type("p12-secret");
    EXPECT_EQ(h.app->p12_password.text(), "p12-secret");
    EXPECT_EQ(h.app->config.apple_id, "jo@example.com");
    h.app->p12_password.clear();
    press(kEscapeKey);  // the next case opens the sheet afresh
  }
}

TEST_F(Sheet, AFailedSignInHandsTheTypingToThePassword) {
  settings::Config config;
  config.apple_id = "jo@example.com";
  h.write_config(config);
  open();
  type_into("name@example.com", "");  // the keyboard is in the Apple ID
  h.post(corvane::worker::WorkerMessage{corvane::worker::WorkerMessage::SignedIn{corvane::worker::Failure{"no"}}});
  draw();
  draw();
  draw();
  type("again");
  EXPECT_EQ(h.app->password.text(), "again");
  EXPECT_EQ(h.app->config.apple_id, "jo@example.com");
}

TEST_F(Sheet, TabReachesEveryControlOnceInOrderAndShiftTabGoesBack) {
  settings::Config config;
  config.apple_id = "jo@example.com";
  h.write_config(config);
  open();
  type("pw");  // into the password, which has the keyboard: "Sign in" is enabled, so it is a stop
  ASSERT_TRUE(item("Sign in", "button").enabled);
  // Reading order: the header, the signing section, Halvex, ROM security, Advanced (the
  // fields by their hints; "Release info" has none).
  const std::vector<std::string> order{"corvane-pages",
                                       "Done",
                                       "corvane-signing",
                                       "name@example.com",
                                       "Required",
                                       "Remember the password in the system keychain",
                                       "Sign in",
                                       "corvane-ipa-source",
                                       "Increased memory limit, for compiling",
                                       "Renew the signature by itself before it runs out",
                                       "Turn off TrustStore validation",
                                       "Turn off TSS validation",
                                       "",
                                       "ambrel's default"};
  for (int i = 0; i < 20 && focused() != order.front(); ++i) tab();
  ASSERT_EQ(focused(), order.front());
  std::vector<std::string> reached{focused()};
  for (std::size_t i = 1; i <= order.size(); ++i) {
    tab();
    reached.push_back(focused());
  }
  std::vector<std::string> expected = order;
  expected.push_back(order.front());  // round to the first
  EXPECT_EQ(reached, expected);
  tab(true);
  EXPECT_EQ(focused(), order.back());
  tab(true);
  EXPECT_EQ(focused(), order[order.size() - 2]);
  // Tabbing through changed nothing.
  EXPECT_EQ(saves->take(), 0);
  EXPECT_TRUE(h.jobs->sign_ins.empty());
}

TEST_F(Sheet, SpaceAndTheArrowsWorkTheFocusedControls) {
  open();
  tab_to("Remember the password in the system keychain");
  press(kSpaceKey);
  EXPECT_TRUE(h.app->config.remember_password);
  // Enter is no second tick: the box stays as Space left it.
  press(kEnterKey);
  EXPECT_TRUE(h.app->config.remember_password);
  EXPECT_EQ(saves->take(), 1);
  // The mode selector moves with the arrows.
  tab_to("corvane-signing");
  press(kRightKey);
  EXPECT_EQ(h.app->config.signing, settings::SigningMode::Certificate);
  press(kLeftKey);
  EXPECT_EQ(h.app->config.signing, settings::SigningMode::AppleId);
  // "Done" closes the sheet from the keyboard.
  tab_to("Done");
  press(kEnterKey);
  EXPECT_FALSE(h.app->sheet.is_open());
}

TEST_F(Sheet, TheConfirmOffDialogStartsOnCancelAndGivesTheKeyboardBack) {
  // Space on a switch opens the dialog; the keys after it decide. Enter presses only the
  // button with the keyboard, which is "Cancel" until Tab moves it.
  struct Case {
    const char* keys;
    const char* box;
    std::vector<int> pressed;
    bool turned_off;
  };
  constexpr const char* kTss = "Turn off TSS validation";
  constexpr const char* kTrustStore = "Turn off TrustStore validation";
  const std::vector<Case> cases = {
      {"Enter", kTss, {kEnterKey}, false},
      {"Enter", kTrustStore, {kEnterKey}, false},
      {"Space", kTss, {kSpaceKey}, false},
      {"Escape", kTss, {kEscapeKey}, false},
      {"Tab, Enter", kTss, {kTabKey, kEnterKey}, true},
      {"Tab, Space", kTrustStore, {kTabKey, kSpaceKey}, true},
      {"Tab, Tab, Enter", kTss, {kTabKey, kTabKey, kEnterKey}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.box) + ": " + c.keys);
    const bool tss = c.box == std::string_view(kTss);
    h.write_config(settings::Config{});
    open();
    tab_to(c.box);
    press(kSpaceKey);
    ASSERT_EQ(h.app->confirm_off, tss ? app::ValidationSwitch::Tss : app::ValidationSwitch::TrustStore);
    draw();
    EXPECT_EQ(focused(), "Cancel");
    for (int key : c.pressed) press(key);
    EXPECT_FALSE(h.app->confirm_off);
    EXPECT_EQ(tss ? h.app->config.tss_validation : h.app->config.trust_store_validation, !c.turned_off);
    EXPECT_TRUE(h.app->config.tss_validation || h.app->config.trust_store_validation);
    EXPECT_TRUE(h.app->sheet.is_open());
    // The switch that opened the dialog has the keyboard again, and Tab goes on from it.
    draw();
    EXPECT_EQ(focused(), c.box);
    tab();
    draw();
    if (tss) {
      EXPECT_TRUE(item("", "field").has_state("active"));  // Release info, which has no hint
    } else {
      EXPECT_EQ(focused(), kTss);
    }
    press(kEscapeKey);
  }
}

TEST_F(Sheet, EnterInAFieldKeepsTheKeyboardThere) {
  // Enter in a field without an action of its own (or whose action waits for text)
  // leaves the field with the keyboard: what is typed next goes into it.
  struct Case {
    settings::SigningMode mode;
    const char* hint;
  };
  const std::vector<Case> cases = {
      {settings::SigningMode::AppleId, "Required"},
      {settings::SigningMode::Certificate, "The .p12's password"},
      {settings::SigningMode::AppleId, ""},  // Release info
      {settings::SigningMode::AppleId, "ambrel's default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    settings::Config config;
    config.signing = c.mode;
    config.update_url.clear();
    h.write_config(config);
    open();
    click_at(reveal(c.hint, "field"));
    press(kEnterKey);
    draw();
    EXPECT_TRUE(item(c.hint, "field").has_state("active"));
    type("x");
    const std::string_view hint = c.hint;
    const std::string typed(hint == "Required"              ? h.app->password.text()
                            : hint == "The .p12's password" ? h.app->p12_password.text()
                            : hint.empty()                  ? std::string_view(h.app->config.update_url)
                                                            : std::string_view(h.app->config.anisette_url));
    EXPECT_EQ(typed, "x");
    EXPECT_TRUE(h.jobs->sign_ins.empty());
    h.app->password.clear();
    h.app->p12_password.clear();
    press(kEscapeKey);
  }
  // With a password, Enter signs in and the field keeps the keyboard, the caret after
  // what was typed.
  settings::Config config;
  config.apple_id = "jo@example.com";
  h.write_config(config);
  open();
  type("pw");
  press(kEnterKey);
  ASSERT_EQ(h.jobs->sign_ins.size(), 1u);
  draw();
  EXPECT_TRUE(item("Required", "field").has_state("active"));
  type("!");
  EXPECT_EQ(h.app->password.text(), "pw!");
}

TEST_F(Sheet, APromptOverTheSheetGivesTheKeyboardBackWhenAnswered) {
  namespace async = platform::async;
  namespace worker = corvane::worker;
  const auto ask_code = [&] {
    auto [reply, answer] = async::make_oneshot<worker::TwoFactorAnswer>();
    EXPECT_TRUE(h.app->worker.prompts.send(
        worker::PromptRequest{worker::PromptRequest::TwoFactor{{}, std::move(reply)}}));
    draw();
    draw();
    return std::move(answer);
  };
  settings::Config config;
  config.apple_id = "jo@example.com";
  h.write_config(config);
  open();
  type("pw");  // the password had the keyboard
  {
    auto reply = ask_code();
    type("123456");
    press(kEnterKey);
    EXPECT_EQ(reply.try_receive(), worker::TwoFactorAnswer{worker::TwoFactorAnswer::Code{"123456"}});
    draw();
    draw();
    type("!");
    EXPECT_EQ(h.app->password.text(), "pw!");
  }
  {
    // "Sign in" had the keyboard, and is gone when the prompt is answered (a sign-in
    // runs): the sheet's first field takes it.
    tab_to("Sign in");
    auto reply = ask_code();
    h.app->signing_in = true;
    tab_to("Cancel");
    press(kEnterKey);
    EXPECT_EQ(reply.try_receive(), worker::TwoFactorAnswer{worker::TwoFactorAnswer::Cancel{}});
    draw();
    draw();
    EXPECT_TRUE(item("name@example.com", "field").has_state("active"));
    type("x");
    EXPECT_EQ(h.app->config.apple_id, "jo@example.comx");
  }
}
