#pragma once
// The records of the release server's two documents: Halvex's newest release (`Release`)
// and Corvane's own (`Latest`, one `Download` per platform), with their strict readers.
// A document is one JSON object with only white space after it; keys are matched exactly
// and unknown ones skipped with their values; a key named twice in a record, a missing
// required key (reported in field order), null, or a value of the wrong type refuses the
// whole document. The forms of the texts (versions, addresses, hashes) are not checked.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvane::settings {

struct Release {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string notes;  // empty when the document has none

  bool operator==(const Release&) const = default;
};

struct Download {
  std::string version;

  bool operator==(const Download&) const = default;
};

struct Latest {
  std::string page;
  // Platform key ("linux-aarch64") to its build; a key named twice keeps its later entry.
  std::map<std::string, Download> downloads;

  bool operator==(const Latest&) const = default;
};

// Both throw platform::json::JsonError ("missing field `url`", "duplicate field `size`",
// or the JSON reader's own text) for a body that breaks the rules above.
Release read_release(std::string_view body);
Latest read_latest(std::string_view body);

}  // namespace corvane::settings
