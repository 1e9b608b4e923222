#pragma once
// Whether the release server offers a newer Corvane for this platform, and where to get it.
#include <optional>
#include <string>

#include "platform/async/task.hpp"

namespace corvane::update {

struct NewerCorvane {
  std::string version;
  std::string page;  // an absolute http(s) address
};

// Asks "/api/v1/corvane/latest" on the host of the release-information address. None
// when the server answers 404, lists no build for PLATFORM_KEY, or that build is not newer
// than CORVANE_VERSION. The page is the document's `page` when it is an absolute http(s)
// address (normalised), else "/corvane" on the release server's host. Error reports: the
// URL parser's error, "asking for the newest Corvane" (the client's error below), "{query}
// answered {status}", "the Corvane release info is malformed" (the reader's error below).
platform::async::Task<std::optional<NewerCorvane>> check_for_newer_corvane(std::string update_url);

}  // namespace corvane::update
