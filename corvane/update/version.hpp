#pragma once
// Corvane's own version and what names it to the release server, and the dotted-version
// comparison used for Corvane's and Halvex's versions alike.
#include <compare>
#include <string_view>

namespace corvane::update {

inline constexpr std::string_view CORVANE_VERSION = "0.1.1";
inline constexpr std::string_view USER_AGENT = "Corvane/0.1.1";

// The key of this build's platform in the release server's list of Corvane downloads.
#if defined(__x86_64__)
inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view PLATFORM_KEY = "linux-aarch64";
#else
#error "no release-server platform key for this architecture"
#endif

// Compares two dotted versions part by part as unsigned 64-bit numbers ("1.10" after
// "1.9"). Each part is trimmed of white space and may carry one leading "+"; a part that
// is no such number ("", "beta", "-1", 2^64) counts as 0, as does a part past the end of
// the shorter text ("1.0" equals "1").
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace corvane::update
