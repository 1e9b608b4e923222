#pragma once
// The desktop user's own picture, shown as the account's avatar: the bytes of the first
// usable picture file, or none. Nothing here reports an error: a missing or unreadable
// picture just means no picture.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app {

// Larger picture files are skipped: an avatar never needs them, and the read happens
// before the first frame.
inline constexpr std::size_t kMaxUserPictureBytes = 16u << 20;

// The files to try, in order: {home}/.face and {home}/.face.icon when there is a home
// folder, then /var/lib/AccountsService/icons/{user} when the user name is not empty.
std::vector<std::string> user_picture_candidates(const std::optional<std::string>& home, const std::string& user);

// The whole file when it is a non-empty regular file of at most kMaxUserPictureBytes;
// none otherwise (missing, unreadable, a folder, a FIFO or device, empty, too large).
std::optional<std::vector<std::uint8_t>> read_user_picture_file(const std::string& path);

// HOME when set and not empty, else the password database's home folder; USER when set
// and valid UTF-8, else no name. Returns the first candidate that reads.
std::optional<std::vector<std::uint8_t>> desktop_user_picture();

}  // namespace corvane::app
