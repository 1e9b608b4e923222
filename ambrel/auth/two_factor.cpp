// What every two-factor request shares: the two-factor header set and the account's
// trusted phone numbers (which the SRP login also fetches when a code is already out).
#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "ambrel/auth/apple_account.hpp"
#include "ambrel/report.hpp"
#include "ambrel/util/plist.hpp"
#include "platform/bytes.hpp"
#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"

namespace ambrel::auth::apple_account {

using namespace ambrel::util::plist;

namespace {

TrustedNumber trusted_number_from_json(const nlohmann::json& j) {
  // Non-negative JSON integers read as unsigned; a negative, fractional or quoted id does not.
  const auto& id = j.at("id");
  if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("\"id\" is not an integer from 0 to 4294967295");
  }
  return TrustedNumber{j.at("numberWithDialCode").get<std::string>(), j.at("lastTwoDigits").get<std::string>(),
                       j.at("pushMode").get<std::string>(), static_cast<std::uint32_t>(id.get<std::uint64_t>())};
}

std::string debug_notation(const std::vector<TrustedNumber>& numbers) {
  std::string out = "[";
  for (const auto& n : numbers) {
    if (out.size() > 1) out += ", ";
    out += fmt::format(
        "TrustedNumber {{ number_with_dial_code: \"{}\", last_two_digits: \"{}\", push_mode: \"{}\", id: {} }}",
        n.number_with_dial_code, n.last_two_digits, n.push_mode, n.id);
  }
  return out + "]";
}

}  // namespace

platform::http::HeaderMap AppleAccount::build_2fa_headers(const anisette::AnisetteData& data) const {
  platform::http::HeaderMap headers = data.header_map();
  if (!spd) fail("SPD data not available, cannot build 2FA headers");
  const auto [adsid, token] = with_context("Failed to build 2FA headers", [&] {
    return std::pair{plist_get_str(*spd, "adsid"), plist_get_str(*spd, "GsIdmsToken")};
  });
  const std::string identity = std::string(adsid) + ":" + std::string(token);
  headers.insert("X-Apple-Identity-Token",
                 platform::text::base64_encode(platform::as_bytes(identity)));
  headers.insert("X-Apple-I-MD-RINFO", data.md_rinfo);
  return headers;
}

Task<void> AppleAccount::get_trusted_phone_numbers() {
  if (trusted_phone_numbers) co_return;
  try {
    auto data =
        co_await with_context("Failed to get anisette data for 2FA", anisette.get_anisette_data(grandslam_client));
    auto request = grandslam_client->get_json("https://" + std::string(grandslam::kSignInHost) + "/auth");
    request.headers.extend(build_2fa_headers(*data));
    const platform::http::Response reply = co_await grandslam_client->send(std::move(request));
    const std::string text = with_context("Failed to read SMS 2FA error response text", [&] { return reply.text(); });
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object() || !json.contains("trustedPhoneNumbers")) {
      fail(fmt::format("Failed to retrieve trusted phone numbers (status {}): {}", reply.status(), text));
    }
    auto numbers = with_context("Failed to parse trusted phone numbers", [&] {
      const auto& list = json.at("trustedPhoneNumbers");
      if (!list.is_array()) throw std::invalid_argument("\"trustedPhoneNumbers\" is not an array");
      std::vector<TrustedNumber> out;
      for (const auto& item : list) out.push_back(trusted_number_from_json(item));
      return out;
    });
    LOG_DEBUG(kLogTarget, "Retrieved {} trusted phone numbers (status {}): {}", numbers.size(), reply.status(),
              debug_notation(numbers));
    trusted_phone_numbers = std::move(numbers);
  } catch (...) {
    LOG_ERROR(kLogTarget, "Failed to retrieve trusted phone numbers:\n{:?}", Report::current());
  }
}

}  // namespace ambrel::auth::apple_account
