// Replies quoted into failure texts: any bytes come out as well-formed UTF-8 of at most
// the limit and the ellipsis, and a short well-formed text comes out unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text/cut.hpp"
#include "platform/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the limit, the rest is the reply.
  const std::size_t limit = data[0];
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string quoted = platform::text::cut_with_ellipsis(reply, limit);
  if (!platform::text::is_valid_utf8(quoted)) std::abort();
  if (quoted.size() > limit + 3) std::abort();  // the ellipsis is three bytes
  if (reply.size() <= limit && platform::text::is_valid_utf8(reply) && quoted != reply) std::abort();
  return 0;
}
