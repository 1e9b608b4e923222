/*
 * Keeps header fields as a flat list in order of arrival, repeats included, with names lower-cased
 * on the way in. insert and append validate before they touch the list, so a throw leaves it
 * unchanged; extend is built on those two. Lookups and removals scan the whole list or up to the
 * first match, ignoring ASCII case.
 */
#include "platform/http/headers.hpp"

#include <algorithm>

#include "platform/http/error.hpp"
#include "platform/text/ascii.hpp"

namespace platform::http {
namespace {

bool is_tchar(unsigned char c) {
  if (platform::text::is_ascii_alphanumeric(static_cast<char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool same_name(std::string_view lower_name, std::string_view name) {
  return platform::text::equals_ignoring_ascii_case(lower_name, name);
}

void check(std::string_view name, std::string_view value) {
  if (!is_valid_header_name(name)) throw HttpError(HttpError::Kind::InvalidHeaderName);
  if (!is_valid_header_value(value)) throw HttpError(HttpError::Kind::InvalidHeaderValue);
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// An empty value passes, as do tabs and bytes from 0x80 up. The cast to unsigned matters: where
// char is signed, those high bytes would be negative and fail the 0x20 test.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// "x-API-key" becomes "X-Api-Key": a letter is raised only at the start or right after a hyphen.
std::string title_case(std::string_view name) {
  std::string out(name.size(), '\0');
  bool start = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = platform::text::ascii_lower(name[i]);
    out[i] = (start && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    start = c == '-';
  }
  return out;
}

void HeaderMap::insert(std::string_view name, std::string_view value) {
  check(name, value);
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return same_name(e.name, name); });
  if (first == entries_.end()) {
    entries_.push_back({platform::text::to_ascii_lower(name), std::string(value)});
    return;
  }
  first->value = value;
  // Starts after the entry just updated, which keeps its place while later repeats go.
  entries_.erase(std::remove_if(first + 1, entries_.end(), [&](const Entry& e) { return same_name(e.name, name); }),
                 entries_.end());
}

void HeaderMap::append(std::string_view name, std::string_view value) {
  check(name, value);
  entries_.push_back({platform::text::to_ascii_lower(name), std::string(value)});
}

// The first entry of a name in other replaces what is here, and its repeats are added: a:1
// extended with a:2, a:3 ends as a:2, a:3.
void HeaderMap::extend(const HeaderMap& other) {
  for (auto it = other.begin(); it != other.end(); ++it) {
    bool repeated = std::any_of(other.begin(), it, [&](const Entry& e) { return e.name == it->name; });
    repeated ? append(it->name, it->value) : insert(it->name, it->value);
  }
}

// Runs no check and so never throws HttpError, unlike append.
void HeaderMap::append_received(std::string_view name, std::string_view value) {
  entries_.push_back({platform::text::to_ascii_lower(name), std::string(value)});
}

// Returns the first match; the pointer is into the list, so a later change to the map can
// invalidate it.
const std::string* HeaderMap::get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (same_name(e.name, name)) return &e.value;
  }
  return nullptr;
}

bool HeaderMap::erase(std::string_view name) {
  auto before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return same_name(e.name, name); }),
                 entries_.end());
  return entries_.size() != before;
}

}  // namespace platform::http
