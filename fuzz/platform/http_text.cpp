// Reply bodies decoded as text: the first line is the Content-Type header's value, the
// rest the body. Whatever the charset and the bytes, the text is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/message.hpp"
#include "platform/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view content_type = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::string text = platform::http::decode_text({data + start, size - start}, content_type);
  if (!platform::text::is_valid_utf8(text)) std::abort();
  return 0;
}
