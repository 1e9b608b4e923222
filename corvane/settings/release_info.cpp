#include "corvane/settings/release_info.hpp"

#include <limits>
#include <span>

#include "platform/json/json.hpp"

namespace corvane::settings {
namespace {

namespace json = platform::json;
using json::Json;

constexpr std::string_view kSizeRefusal =
    "invalid type: {found} for field `{name}`, expected an unsigned 64-bit whole number";

Download download_of(const Json& value) {
  json::expect_object(value, "a download");
  return Download{json::required_string(value, "version")};
}

// The objects that are records (the document, and each entry of `downloads`) name their
// members once; skipped values and the platform map of `downloads` are not checked.
bool is_download_entry(std::span<const std::string> path) { return path.size() == 2 && path[0] == "downloads"; }

}  // namespace

Release read_release(std::string_view body) {
  const Json doc = json::parse_strict(body);
  json::expect_object(doc, "a release");
  // Required members first, in field order, so that a missing one is named in that order.
  Release release;
  release.version = json::required_string(doc, "version");
  release.url = json::required_string(doc, "url");
  release.sha256 = json::required_string(doc, "sha256");
  release.size = json::required_unsigned(doc, "size", std::numeric_limits<std::uint64_t>::max(), kSizeRefusal);
  if (const std::string* notes = json::optional_string(doc, "notes")) release.notes = *notes;
  return release;
}

Latest read_latest(std::string_view body) {
  json::RecordRules rules;
  rules.unique_members = [](std::span<const std::string> path) { return path.empty() || is_download_entry(path); };
  // Each entry is checked as it is read: an entry that a later one of the same platform
  // replaces must still be a valid download.
  rules.completed = [](std::span<const std::string> path, const Json& record) {
    if (is_download_entry(path)) download_of(record);
  };
  const Json doc = json::parse_strict_records(body, rules);
  json::expect_object(doc, "a Corvane release");
  Latest latest;
  latest.page = json::required_string(doc, "page");
  if (const Json* downloads = json::optional_member(doc, "downloads")) {
    json::expect_object(*downloads, "a map of downloads");
    for (const auto& [key, entry] : downloads->items()) latest.downloads[key] = download_of(entry);
  }
  return latest;
}

}  // namespace corvane::settings
