#pragma once
// One set of anisette (machine-identification) values and the anisette server's client
// information, as every request to Apple carries them.
#include <chrono>
#include <map>
#include <string>

#include "platform/http/headers.hpp"

namespace ambrel::anisette {

struct AnisetteData {
  std::string md_m;       // X-Apple-I-MD-M
  std::string md;         // X-Apple-I-MD, the one-time value
  std::string md_rinfo;   // X-Apple-I-MD-RINFO
  std::string device_id;  // X-Mme-Device-Id: lowercase hyphenated UUID text
  std::chrono::system_clock::time_point produced_at;

  // More than 60 whole seconds old (60.9 s is still fresh). A production time in the
  // future (the clock was set back) counts as expired, with a warning.
  bool is_expired() const;
  bool is_expired(std::chrono::system_clock::time_point now) const;

  // X-Mme-Device-Id, X-Apple-I-MD and X-Apple-I-MD-M; the order means nothing.
  std::map<std::string, std::string> base_headers() const;
  // The base headers as HTTP headers. Throws HttpError (InvalidHeaderValue) when a
  // server-provided value holds a control character.
  platform::http::HeaderMap header_map() const;
};

// The anisette server's client information: sent to Apple as X-Mme-Client-Info and
// User-Agent.
struct AnisetteClientInfo {
  std::string client_info;
  std::string user_agent;
};

}  // namespace ambrel::anisette
