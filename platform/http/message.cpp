/*
 * Turns a received reply into what callers read: raw bytes, text or a thrown status error. text()
 * goes through bytes(), so a body failure kept in the reply surfaces before any decoding starts.
 * decode_text picks the charset from the Content-Type parameter, lets a byte-order mark override
 * it, and hands the remaining bytes to the decoder of that charset. Malformed UTF-16 yields U+FFFD
 * instead of an error.
 */
#include "platform/http/message.hpp"

#include <algorithm>
#include <array>

#include "platform/http/error.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace platform::http {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "GET";
}

const Bytes& Response::bytes() const {
  // What arrived before the failure is withheld: while an error is stored, every call throws it
  // again.
  if (body_error_) std::rethrow_exception(body_error_);
  return body_;
}

std::string Response::text() const {
  const std::string* type = headers_.get("content-type");
  return decode_text(bytes(), type ? *type : std::string_view());
}

void Response::error_for_status() const {
  if (status_ >= 400 && status_ <= 599) throw HttpError(HttpError::Kind::Status, url_.str(), status_);
}

namespace {

enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252 };

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // Quotes come off after the outer blanks, so a quoted "UTF-8" gives utf-8; blanks inside the
  // quotes stay.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return platform::text::to_ascii_lower(s);
}

// The charset parameter of a media type, lowered; empty when there is none.
std::string charset_parameter(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t end = rest.find(';');
    std::string_view param = rest.substr(0, end);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower_trimmed(param.substr(0, eq)) == "charset") {
      return lower_trimmed(param.substr(eq + 1));
    }
    // `end` counts from the byte after the current semicolon. In "text/html; a=b; charset=x" pos
    // is 9 and end is 4, so pos becomes 9 + 1 + 4 = 14, the second semicolon.
    pos = end == std::string_view::npos ? end : pos + 1 + end;
  }
  return {};
}

// The labels of the encodings the client decodes (as the WHATWG encoding standard names
// them); any other label reads as UTF-8.
Charset charset_of(const std::string& label) {
  static const std::array<std::string_view, 3> kUtf16Le = {"utf-16", "utf-16le", "unicode"};
  static const std::array<std::string_view, 8> kWindows1252 = {"iso-8859-1", "latin1", "l1",      "us-ascii",
                                                               "ascii",      "cp1252", "windows-1252", "iso_8859-1"};
  if (std::find(kUtf16Le.begin(), kUtf16Le.end(), label) != kUtf16Le.end()) return Charset::Utf16Le;
  if (label == "utf-16be") return Charset::Utf16Be;
  if (std::find(kWindows1252.begin(), kWindows1252.end(), label) != kWindows1252.end()) return Charset::Windows1252;
  return Charset::Utf8;
}

using platform::text::append_utf8;

std::string decode_utf16(std::span<const std::uint8_t> b, bool little_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> char16_t {
    return little_endian ? static_cast<char16_t>(b[i] | (b[i + 1] << 8)) : static_cast<char16_t>((b[i] << 8) | b[i + 1]);
  };
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    char16_t u = unit(i);
    // The size test makes sure the second unit is complete before it is read; a high surrogate at
    // the very end is replaced below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // An unpaired surrogate uses up only its own two bytes, so the unit after it is still decoded
    // by itself.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(u));
  }
  // An odd length leaves half a unit over, which becomes one U+FFFD.
  if (i < b.size()) append_utf8(out, U'\uFFFD');
  return out;
}

std::string decode_windows1252(std::span<const std::uint8_t> b) {
  // 0x80..0x9F; 0 marks the five bytes the encoding leaves undefined (kept as C1 controls).
  static constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                         0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  for (std::uint8_t c : b) {
    // Outside 0x80..0x9F the byte value is already the code point, so the table covers only that
    // range.
    char32_t cp = c;
    if (c >= 0x80 && c <= 0x9F && kHigh[c - 0x80] != 0) cp = kHigh[c - 0x80];
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string decode_text(std::span<const std::uint8_t> bytes, std::string_view content_type) {
  Charset charset = charset_of(charset_parameter(content_type));
  // The mark is cut off as well as obeyed, so it never shows up as U+FEFF in the text.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    charset = Charset::Utf8;
    bytes = bytes.subspan(3);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    charset = Charset::Utf16Le;
    bytes = bytes.subspan(2);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    charset = Charset::Utf16Be;
    bytes = bytes.subspan(2);
  }
  switch (charset) {
    case Charset::Utf16Le: return decode_utf16(bytes, true);
    case Charset::Utf16Be: return decode_utf16(bytes, false);
    case Charset::Windows1252: return decode_windows1252(bytes);
    case Charset::Utf8: break;
  }
  return text::utf8_lossy(bytes);
}

}  // namespace platform::http
