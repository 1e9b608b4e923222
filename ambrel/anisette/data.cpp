#include "ambrel/anisette/data.hpp"

#include "platform/log/log.hpp"

namespace ambrel::anisette {

namespace {
constexpr std::string_view kAnisetteLogTarget = "ambrel::anisette";
}  // namespace

bool AnisetteData::is_expired() const { return is_expired(std::chrono::system_clock::now()); }

bool AnisetteData::is_expired(std::chrono::system_clock::time_point now) const {
  if (now < produced_at) {
    LOG_WARN(kAnisetteLogTarget, "Unable to determine anisette data age, treating as expired");
    return true;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(now - produced_at).count() > 60;
}

std::map<std::string, std::string> AnisetteData::base_headers() const {
  return {{"X-Mme-Device-Id", device_id}, {"X-Apple-I-MD", md}, {"X-Apple-I-MD-M", md_m}};
}

platform::http::HeaderMap AnisetteData::header_map() const {
  platform::http::HeaderMap headers;
  for (const auto& [name, value] : base_headers()) headers.insert(name, value);
  return headers;
}

}  // namespace ambrel::anisette
