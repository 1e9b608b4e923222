#pragma once
// What Corvane asks of the desktop: its colour scheme through the settings portal, files
// through the portal's file chooser, with zenity standing in where no portal serves one,
// and web pages through xdg-open. Every child it starts has only standard input, output
// and error open: none of the program's connections outlives it there.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane/app/file_chooser.hpp"

namespace platform::dbus {
class Message;
}

namespace corvane::desktop {

// The desktop's "color-scheme" appearance setting (0 no preference, 1 dark, 2 light), read
// once from the settings portal on the session bus; none when no portal answers within
// `timeout`, the bus is missing, or the answer is not a number.
std::optional<std::uint32_t> desktop_color_scheme(std::chrono::milliseconds timeout = std::chrono::seconds(1));

// The scheme a SettingChanged signal's body (namespace, key, variant) carries: none unless
// it is "org.freedesktop.appearance" and "color-scheme" with a number, in one variant or
// two. Throws platform::dbus::DbusError for a body of another shape.
std::optional<std::uint32_t> color_scheme_of(const platform::dbus::Message& signal);

// Follows that setting while the program runs: subscribes to the settings portal's
// SettingChanged for it on a session-bus connection of its own, and reads what arrived
// without waiting. Only signals from the unique name that owns the portal's name count:
// any client of the session bus can send one.
class ColorSchemeWatch {
 public:
  // None when there is no session bus or it refuses the subscription.
  static std::unique_ptr<ColorSchemeWatch> start();
  ~ColorSchemeWatch();

  // The newest value the portal announced since the last call; none when it announced
  // nothing readable as a number, or the bus went (the watch then stays silent).
  std::optional<std::uint32_t> take_change();

 private:
  struct Bus;
  explicit ColorSchemeWatch(std::unique_ptr<Bus> bus);
  std::unique_ptr<Bus> bus_;
};

// The portal's file chooser first. zenity only when no portal answers at all (no session
// bus, nobody owns the portal's name, it has no file chooser, or OpenFile gets no reply
// within `portal_call_timeout`); a portal's cancel or other ending is the person's answer
// and no reason to ask again.
class SystemFileChooser : public app::FileChooser {
 public:
  // `parent_window` names the window the dialog belongs to, for the portal ("x11:…",
  // "wayland:…"), or "" for none.
  explicit SystemFileChooser(std::string parent_window = {},
                             std::chrono::milliseconds portal_call_timeout = std::chrono::seconds(10))
      : parent_window_(std::move(parent_window)), portal_call_timeout_(portal_call_timeout) {}

  app::ChooserResult choose(const app::FileFilter& filter) override;

 private:
  std::string parent_window_;
  std::chrono::milliseconds portal_call_timeout_;
};

// zenity's file selection, started from PATH with no shell as
//   zenity --file-selection --modal --title=T "--file-filter=NAME | *.EXT1 *.EXT2"
// Exit 0 is the chosen path (its output without the one line feed zenity adds, which must
// be absolute), 1 a cancel; anything else, a start that failed, or an answer over 64 KiB
// fails.
app::ChooserResult zenity_choose(const app::FileFilter& filter);
// What zenity's end (waitpid's status) and its output, read whole, answer.
app::ChooserResult read_zenity_answer(int wait_status, std::string output);

// Starts `xdg-open ADDRESS` from PATH, detached: nothing waits for it. The caller has
// checked the address; it is the one argument, with no shell between. False when it
// could not be started.
bool open_address(const std::string& address);

}  // namespace corvane::desktop
