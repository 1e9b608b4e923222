#pragma once
// HTTP's date form (Retry-After, Date): the preferred IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT" and the two obsolete forms a recipient must still read,
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994". Names are
// compared exactly (the forms are case-sensitive), every field is range-checked, and the
// day name is not checked against the date.
#include <chrono>
#include <optional>
#include <string_view>

namespace platform::http {

// The instant `text` names, none when it is none of the three forms. A two-digit year is
// the one in the century that puts it no more than 50 years after `now`'s year.
std::optional<std::chrono::system_clock::time_point> parse_http_date(
    std::string_view text, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace platform::http
