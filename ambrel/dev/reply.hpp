#pragma once
// What a developer-services reply says of its own outcome: its "resultCode" and, for a
// refusal, the texts that explain it. Read without failing: a missing or odd code means
// the reply is taken as successful.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"

namespace ambrel::dev {

inline constexpr std::string_view kNoErrorMessage = "No error message given.";

struct ReplyOutcome {
  enum class Kind {
    NoResultCode,  // "resultCode" missing, or not an integer that fits 64 signed bits
    Success,       // 0
    Refused,       // any other code
  };
  Kind kind = Kind::NoResultCode;
  std::int64_t code = 0;
  // Refused only: "userString", else "resultString", else kNoErrorMessage; each cut as
  // grandslam::quoted_reply cuts a reply.
  std::string message;
  // Refused only: "resultString", else kNoErrorMessage, cut the same way.
  std::string result_string;
};

// Strings are taken only when they are strings; nothing else of the reply is looked at.
ReplyOutcome read_reply_outcome(const platform::plist::Dictionary& reply);

}  // namespace ambrel::dev
