// Developer-services replies: the property list, its result code, then every record
// reader over it and over the value under each reply key.
#include <cstdint>
#include <span>

#include "ambrel/dev/app_groups.hpp"
#include "ambrel/dev/app_ids.hpp"
#include "ambrel/dev/certificates.hpp"
#include "ambrel/dev/devices.hpp"
#include "ambrel/dev/reply.hpp"
#include "ambrel/dev/teams.hpp"
#include "platform/plist/value.hpp"

namespace {

namespace dev = ambrel::dev;
namespace plist = platform::plist;

// Swallows ParseError alone, the expected refusal of a record; another exception type escapes and
// stops the fuzz run as a finding.
template <class F>
void attempt(F&& read) {
  try {
    read();
  } catch (const plist::ParseError&) {
  }
}

// Each reader has its own attempt, so one that refuses the value doesn't keep the later ones from
// seeing it. The value's shape isn't checked first: readers of lists and of single records alike
// must cope with a string, a number or a dictionary.
void read_all(const plist::Value& v) {
  attempt([&] { dev::read_records<dev::DeveloperTeam>(v); });
  attempt([&] { dev::read_records<dev::DeveloperDevice>(v); });
  attempt([&] { dev::read_record<dev::DeveloperDevice>(v); });
  attempt([&] { dev::read_records<dev::DevelopmentCertificate>(v); });
  attempt([&] { dev::read_record<dev::CertRequest>(v); });
  attempt([&] { dev::read_record<dev::AppId>(v); });
  attempt([&] { dev::read_records<dev::AppGroup>(v); });
  attempt([&] { dev::read_record<dev::AppGroup>(v); });
  attempt([&] { dev::read_record<dev::TeamProvisioningProfile>(v); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plist::Value reply;
  try {
    reply = plist::parse(std::span<const std::uint8_t>(data, size));
  } catch (const plist::ParseError&) {
    return 0;
  }
  read_all(reply);
  // The root may be something other than a dictionary; then only read_all sees it. The outcome is
  // read outside attempt, so even a ParseError from it would end the run.
  if (const plist::Dictionary* dict = reply.as_dict()) {
    (void)dev::read_reply_outcome(*dict);
    attempt([&] { dev::read_record<dev::AppIdList>(*dict); });
    for (const auto& [key, value] : *dict) read_all(value);
  }
  return 0;
}
