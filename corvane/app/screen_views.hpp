#pragma once
// What the device tile, the side panel and the account card show, worked out from the App
// without the toolkit: texts, colours and which buttons are offered and enabled. The
// screens in corvane/gui draw these values as they are, so every decision can be checked
// as a table.
//
//   if (auto tile = tile_view(app, app.clock().wall(), column_width)) { ... draw *tile ... }
//   else { ... the connect prompt ... }
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/app/app.hpp"
#include "corvane/app/text_cut.hpp"
#include "corvane/app/theme_values.hpp"

namespace corvane::app {

// One status block's value: the big text, the line under it and the value's colour role.
struct InfoValue {
  std::string value;
  std::string detail;
  Color32 Palette::*colour = &Palette::text_tertiary;

  bool operator==(const InfoValue&) const = default;
};

// The Halvex card's heading: still asking the device, not there, or there in a version.
enum class HalvexHeader { Looking, Absent, Installed };

// The release block at the tile's foot: the newest release, or that Tarnwick is out of reach.
struct ReleaseNotice {
  enum class Kind { Release, Unreachable };
  Kind kind = Kind::Release;
  std::string title;  // "Halvex {}" (Release only)
  std::string text;   // the notes, "The newest Halvex.", or the unreachable line
};

struct TileView {
  std::string name;           // the device's name, as it is (the tile wraps it)
  FontFace name_face = type::kDeviceName;  // narrower or wider by the tile's width
  std::string platform_line;  // "iOS 17.4"
  HalvexHeader header = HalvexHeader::Looking;
  std::string halvex_title;   // "Halvex {}" when installed
  std::string button_text;    // "Install Halvex", "Update to {}" or "Reinstall"
  bool renew_shown = false;   // "Renew signature" beside the button
  bool buttons_enabled = false;
  std::optional<JobProgress> progress;         // this device's running job
  std::optional<std::string> failure;          // this device's last failed install
  std::optional<std::string> missing_source;   // why nothing can be signed yet
  InfoValue signature;
  InfoValue unique_id;
  bool stacked = false;  // the status blocks one above the other (below 480 wide)
  std::optional<ReleaseNotice> release;
};

// The tile of the selected device at `width` points, with `wall_now` as seconds since the
// Unix epoch; none when no device is selected or the selection is no longer listed (the
// connect prompt stands there then).
std::optional<TileView> tile_view(const App& app, std::uint64_t wall_now, float width);

// "iPadOS" when the name, lower-cased, contains "ipad"; else "iOS".
std::string_view platform_name(std::string_view device_name);

// The progress row's right-hand text: the shown fraction times 100 without decimals
// (rounded as printf rounds, half to even) and " %".
std::string percent_text(const JobProgress& progress);

// Release notes are laid out every frame: at most this many bytes are shown.
inline constexpr std::size_t kMaxReleaseNotesBytes = 2000;
// `notes` trimmed of white space, ill-formed bytes replaced, and cut at a code-point
// boundary to kMaxReleaseNotesBytes with "…" when longer; empty when nothing is left.
std::string shown_release_notes(std::string_view notes);

// The account card: how the program signs and what the avatar shows.
struct AccountCardView {
  std::string title;
  std::string subtitle;
  // A signed-in account or a certificate: an accent disc with the title's letter;
  // otherwise a grey disc with "?".
  bool known = false;
  std::string letter;
  // Where each line is cut when too long: an Apple ID before its "@", a team label in its
  // name, a certificate's file name in its middle.
  TextCut title_cut = TextCut::End;
  TextCut subtitle_cut = TextCut::End;

  bool operator==(const AccountCardView&) const = default;
};
AccountCardView account_card_view(const App& app);

// The first character of `name` in upper case, for a letter avatar: ASCII a to z by
// offset, other letters by their Unicode upper-case mapping; "?" for an empty name; a
// control character or an ill-formed byte shows as U+FFFD.
std::string avatar_letter(std::string_view name);

}  // namespace corvane::app
