#include "corvane/release_info.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "platform/json/json.hpp"

namespace corvane::settings {
namespace {

namespace json = platform::json;
using json::Json;
using json::JsonError;

const Json* member(const Json& record, std::string_view name) {
  auto it = record.find(name);
  return it == record.end() ? nullptr : &*it;
}

[[noreturn]] void wrong_type(const Json& value, std::string_view name, std::string_view expected) {
  throw JsonError(fmt::format("invalid type: {} for field `{}`, expected {}", value.type_name(), name, expected));
}

const Json& required(const Json& record, std::string_view name) {
  const Json* value = member(record, name);
  if (!value) throw JsonError(fmt::format("missing field `{}`", name));
  return *value;
}

std::string text_of(const Json& value, std::string_view name) {
  if (!value.is_string()) wrong_type(value, name, "a string");
  return value.get<std::string>();
}

std::uint64_t size_of(const Json& value, std::string_view name) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // "-0" reads as a signed zero; a larger value than 2^64 - 1 reads as a float.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  wrong_type(value, name, "an unsigned 64-bit whole number");
}

void expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) throw JsonError(fmt::format("invalid type: {}, expected {}", value.type_name(), what));
}

Download download_of(const Json& value) {
  expect_object(value, "a download");
  return Download{text_of(required(value, "version"), "version")};
}

// The objects that are records (the document, and each entry of `downloads`) name their
// members once; skipped values and the platform map of `downloads` are not checked.
bool is_download_entry(std::span<const std::string> path) { return path.size() == 2 && path[0] == "downloads"; }

}  // namespace

Release read_release(std::string_view body) {
  const Json doc = json::parse_strict_records(body, {[](auto path) { return path.empty(); }, nullptr});
  expect_object(doc, "a release");
  // Required members first, in field order, so that a missing one is named in that order.
  Release release;
  release.version = text_of(required(doc, "version"), "version");
  release.url = text_of(required(doc, "url"), "url");
  release.sha256 = text_of(required(doc, "sha256"), "sha256");
  release.size = size_of(required(doc, "size"), "size");
  if (const Json* notes = member(doc, "notes")) release.notes = text_of(*notes, "notes");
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
  expect_object(doc, "a Corvane release");
  Latest latest;
  latest.page = text_of(required(doc, "page"), "page");
  if (const Json* downloads = member(doc, "downloads")) {
    expect_object(*downloads, "a map of downloads");
    for (const auto& [key, entry] : downloads->items()) latest.downloads[key] = download_of(entry);
  }
  return latest;
}

}  // namespace corvane::settings
