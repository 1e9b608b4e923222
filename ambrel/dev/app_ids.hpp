#pragma once
// App IDs, the listAppIds reply with the team's quota, and the team provisioning profile
// that the services issue for an app ID.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/dev/record.hpp"
#include "platform/async/task.hpp"

namespace ambrel::dev {

class DeveloperSession;
struct DeveloperTeam;

// The capability key of application groups in an app ID's features.
inline constexpr std::string_view app_groups_feature = "APG3427HIY";

struct AppId {
  // The service's id of the app ID; later requests name the app ID by it.
  std::string app_id_id;
  // The bundle identifier it covers.
  std::string identifier;
  std::string name;
  // Capabilities by identifier; "APG3427HIY" (application groups) holds a boolean.
  plist::Dictionary features;
  std::optional<plist::Date> expiration_date;

  bool operator==(const AppId&) const = default;
};

// The whole reply of listAppIds.
struct AppIdList {
  std::vector<AppId> app_ids;
  std::optional<std::uint64_t> max_quantity;
  // How many app IDs the team can still add; may be negative.
  std::optional<std::int64_t> available_quantity;

  bool operator==(const AppIdList&) const = default;
};

struct TeamProvisioningProfile {
  // The profile file itself: a property list inside a CMS signature.
  plist::Bytes encoded_profile;
  std::string filename;
  std::string provisioning_profile_id;
  std::string name;
  std::string status;
  std::string type;
  std::string distribution_method;
  // The service spells the key "proProPlatorm".
  std::optional<std::string> pro_pro_platform;
  std::string uuid;
  plist::Date date_expire;
  std::optional<std::string> managing_app;
  std::string app_id_id;
  bool is_template_profile = false;
  std::optional<bool> is_team_profile;
  std::optional<bool> is_free_provisioning_profile;

  bool operator==(const TeamProvisioningProfile&) const = default;
};

// Turns the App Groups capability of `app_id` on unless its features already say true:
// one updateAppId with that key alone, whose reply's features replace those of
// `app_id`. Features without a boolean under the key fail with "Plist missing boolean
// for key 'APG3427HIY'" (the features attached); the update's error is returned as it came.
platform::async::Task<void> ensure_app_groups_feature(const DeveloperSession& session, const DeveloperTeam& team,
                                                      AppId& app_id);

template <>
struct RecordTraits<AppId> {
  static const RecordSpec& layout();
};
template <>
struct RecordTraits<AppIdList> {
  static const RecordSpec& layout();
};
template <>
struct RecordTraits<TeamProvisioningProfile> {
  static const RecordSpec& layout();
};

}  // namespace ambrel::dev
