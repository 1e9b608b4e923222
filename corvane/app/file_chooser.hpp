#pragma once
// The window's seam to the desktop's file-chooser dialog: the settings sheet asks for one
// file with a filter and gets a path, a cancel, or a failure it can show. The window's
// wiring gives the desktop's chooser; tests script their own.
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace corvane::app {

// What the dialog shows: its title, and one filter by name and file extensions (without
// the dot: "p12", "pfx").
struct FileFilter {
  std::string title;
  std::string name;
  std::vector<std::string> extensions;

  bool operator==(const FileFilter&) const = default;
};

struct Chosen {
  std::filesystem::path path;
};
struct Cancelled {};
// No file came back for a reason the person did not choose; `text` says why.
struct Failed {
  std::string text;
};

using ChooserResult = std::variant<Chosen, Cancelled, Failed>;

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Blocks until the dialog is closed.
  virtual ChooserResult choose(const FileFilter& filter) = 0;
};

}  // namespace corvane::app
