#include "ambrel/dev/reply.hpp"

#include "ambrel/auth/grandslam.hpp"

namespace ambrel::dev {

ReplyOutcome read_reply_outcome(const platform::plist::Dictionary& reply) {
  const platform::plist::Value* value = reply.find("resultCode");
  const std::optional<std::int64_t> code = value ? value->as_signed() : std::nullopt;
  if (!code) return {};
  if (*code == 0) return {ReplyOutcome::Kind::Success, 0, {}, {}};
  // The texts go into failure texts and the log, and a reply may be megabytes long: they
  // are cut as quoted replies are.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const std::string* found = reply.get_string(key);
    if (!found) return std::nullopt;
    return auth::grandslam::quoted_reply(*found);
  };
  const std::optional<std::string> user_string = text("userString");
  const std::optional<std::string> result_string = text("resultString");
  const std::string fallback(kNoErrorMessage);
  return {ReplyOutcome::Kind::Refused, *code, user_string.value_or(result_string.value_or(fallback)),
          result_string.value_or(fallback)};
}

}  // namespace ambrel::dev
