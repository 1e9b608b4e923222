#include "ambrel/dev/reply.hpp"

namespace ambrel::dev {

ReplyOutcome read_reply_outcome(const platform::plist::Dictionary& reply) {
  const platform::plist::Value* value = reply.find("resultCode");
  const std::optional<std::int64_t> code = value ? value->as_signed() : std::nullopt;
  if (!code) return {};
  if (*code == 0) return {ReplyOutcome::Kind::Success, 0, {}, {}};
  const std::string* user_string = reply.get_string("userString");
  const std::string* result_string = reply.get_string("resultString");
  const std::string fallback(kNoErrorMessage);
  return {ReplyOutcome::Kind::Refused, *code,
          user_string ? *user_string : result_string ? *result_string : fallback,
          result_string ? *result_string : fallback};
}

}  // namespace ambrel::dev
