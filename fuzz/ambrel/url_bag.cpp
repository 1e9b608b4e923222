// The sign-in service's URL bag as the client reads it when it is made: the first line
// is the Content-Type header's value, the rest the reply body. Any reply either yields
// the "urls" dictionary, whose addresses are then looked up by the keys the sign-in
// uses, or fails with an error report, which renders in its detailed form.
#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "ambrel/auth/grandslam.hpp"
#include "ambrel/report.hpp"
#include "ambrel/util/plist.hpp"
#include "platform/http/message.hpp"

namespace http = platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  http::HeaderMap headers;
  std::size_t start = 0;
  if (nl != std::string_view::npos) {
    headers.append_received("content-type", input.substr(0, nl));
    start = nl + 1;
  }
  const http::Response reply(200, http::Version::Http11, http::Url(), std::move(headers),
                             http::Bytes(data + start, data + size));
  try {
    const platform::plist::Dictionary urls = ambrel::auth::grandslam::read_url_bag(reply);
    for (std::string_view key : {"gsService", "trustedDeviceSecondaryAuth", "validateCode", "midStartProvisioning",
                                 "midFinishProvisioning"}) {
      try {
        (void)ambrel::util::plist::plist_get_string(urls, key);
      } catch (const ambrel::Report& missing) {
        (void)fmt::format("{:?}", missing);
      }
    }
  } catch (const ambrel::Report& refused) {
    (void)fmt::format("{:?}", refused);
  }
  return 0;
}
