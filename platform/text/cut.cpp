#include "platform/text/cut.hpp"

#include <algorithm>

#include "platform/text/utf8.hpp"

namespace platform::text {

std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  // A code point is at most four bytes, so four bytes past the limit tell whether one
  // crosses it; a sequence that the prefix splits turns into U+FFFD past the limit, where
  // nothing of it is kept.
  const bool long_text = text.size() > max_bytes && text.size() - max_bytes > 4;
  std::string out = utf8_lossy(long_text ? text.substr(0, max_bytes + 4) : text);
  if (text.size() <= max_bytes && out.size() <= max_bytes) return out;
  std::size_t cut = std::min(max_bytes, out.size());
  while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "\u2026";
}

}  // namespace platform::text
