/*
 * Builds DER encodings bottom-up, with each function returning a complete element as bytes.
 * Callers nest them by passing finished elements into sequence, constructed or set_of, which join
 * the parts and wrap them with a tag and length. Nearly all elements pass through element(), so
 * the length rules live in one place. Values that cannot be encoded throw DerError.
 */
#include "platform/crypto/der.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/bytes.hpp"

namespace platform::crypto::der {

Bytes length_octets(std::size_t length) {
  if (length > max_length) throw DerError("DER length " + std::to_string(length) + " exceeds the maximum");
  // Lengths below 128 take one byte. Longer ones take a count byte with the top bit set, then the
  // length in big-endian form: 300 is 0x012c and gives 82 01 2c. DER demands the shortest form, so
  // no leading zero digits are written.
  if (length < 0x80) return {static_cast<std::uint8_t>(length)};
  Bytes digits;
  for (std::size_t n = length; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n));
  digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
  return digits;
}

Bytes element(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes len = length_octets(content.size());
  Bytes out;
  out.reserve(1 + len.size() + content.size());
  out.push_back(tag);
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  Bytes out;
  out.reserve(total);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes sequence(std::initializer_list<std::span<const std::uint8_t>> elements) {
  return element(tag::sequence, concat(elements));
}

Bytes constructed(std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> elements) {
  return element(tag, concat(elements));
}

Bytes set_of(std::vector<Bytes> members) {
  // DER requires the members of a SET OF in ascending order of their encodings. Sorting also puts
  // equal members side by side, which is what lets adjacent_find see every duplicate.
  std::sort(members.begin(), members.end());
  if (std::adjacent_find(members.begin(), members.end()) != members.end()) {
    throw DerError("SET OF holds a duplicate member");
  }
  Bytes content;
  for (const auto& m : members) content.insert(content.end(), m.begin(), m.end());
  return element(tag::set, content);
}

Bytes integer(std::int64_t value) {
  Bytes content;
  // The cast gives the two's-complement bit pattern, so negative values shift out byte by byte
  // like positive ones.
  auto v = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i) content.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  // Drop redundant leading bytes: 0x00 before a clear top bit, 0xff before a set one.
  std::size_t start = 0;
  // Stops with at least one byte left, so 0 stays 00 and -1 stays ff. A byte goes only if the next
  // one still shows the same sign: 128 keeps 00 80, while -128 shrinks to 80.
  while (start + 1 < content.size() &&
         ((content[start] == 0x00 && !(content[start + 1] & 0x80)) ||
          (content[start] == 0xff && (content[start + 1] & 0x80)))) {
    ++start;
  }
  return element(tag::integer, std::span(content).subspan(start));
}

Bytes unsigned_integer(std::span<const std::uint8_t> big_endian) {
  std::size_t start = 0;
  while (start < big_endian.size() && big_endian[start] == 0) ++start;
  Bytes content;
  // A top bit set would read as negative, so 80 becomes 00 80. Empty or all-zero input leaves
  // nothing after stripping and is encoded as the single byte 00.
  if (start == big_endian.size() || (big_endian[start] & 0x80)) content.push_back(0);
  content.insert(content.end(), big_endian.begin() + start, big_endian.end());
  return element(tag::integer, content);
}

Bytes unsigned_integer(std::uint64_t value) {
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
  return unsigned_integer(std::span<const std::uint8_t>(be, 8));
}

Bytes null() { return {tag::null, 0x00}; }

Bytes boolean(bool value) { return {tag::boolean, 0x01, static_cast<std::uint8_t>(value ? 0xff : 0x00)}; }

Bytes octet_string(std::span<const std::uint8_t> content) { return element(tag::octet_string, content); }

Bytes utf8_string(std::string_view text) {
  return element(tag::utf8_string, as_bytes(text));
}

namespace {

// Writes v in groups of seven bits, most significant first, with the top bit set on all but the
// last byte. The groups come out lowest first and are then reversed: 840 splits into 72 and 6,
// giving 86 48. Ten slots are enough for 64 bits.
void append_base128(Bytes& out, std::uint64_t v) {
  std::uint8_t tmp[10];
  int n = 0;
  // Runs at least once so that an arc of 0 still produces a byte.
  do {
    tmp[n++] = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  while (n > 0) {
    --n;
    out.push_back(static_cast<std::uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0)));
  }
}

}  // namespace

Bytes oid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  const auto malformed = [&] { return DerError("malformed OBJECT IDENTIFIER " + std::string(dotted)); };
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = dotted.find('.', pos);
    std::string_view piece = dotted.substr(pos, dot == std::string_view::npos ? dotted.npos : dot - pos);
    std::uint64_t arc = 0;
    auto [next, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), arc);
    // Refuses empty pieces, as in "1..2" or a trailing dot, numbers beyond 64 bits, and pieces
    // with characters left after the digits.
    if (piece.empty() || ec != std::errc() || next != piece.data() + piece.size()) throw malformed();
    arcs.push_back(arc);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // The first two arcs share one encoded number, which can be split again only if the second is
  // below 40 when the first is 0 or 1.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
    throw malformed();
  }
  Bytes content;
  // For 1.2.840 this is 1 * 40 + 2 = 42, so the content is 2a 86 48.
  append_base128(content, arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) append_base128(content, arcs[i]);
  return element(tag::oid, content);
}

Bytes time(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // 9999-12-31T23:59:59Z.
  constexpr std::int64_t last = 253402300799;
  if (unix_seconds < 0 || unix_seconds > last) {
    throw DerError("date and time " + std::to_string(unix_seconds) + " is outside 1970..9999");
  }
  sys_seconds t{seconds(unix_seconds)};
  auto day = floor<days>(t);
  // Calendar fields come from std::chrono in UTC, so the local time zone and the C library's
  // shared time buffers play no part.
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  int year = static_cast<int>(ymd.year());
  char buf[32];
  // UTCTime has a two-digit year that certificates read as 1950 to 2049, so later dates need the
  // four-digit form. Second 0 gives 700101000000Z, and a date in 2050 starts with 2050.
  const bool utc = year >= 1950 && year <= 2049;
  std::snprintf(buf, sizeof buf, utc ? "%02d%02u%02u%02d%02d%02dZ" : "%04d%02u%02u%02d%02d%02dZ",
                utc ? year % 100 : year, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  std::string_view text(buf);
  return element(utc ? tag::utc_time : tag::generalized_time,
                 as_bytes(text));
}

Bytes algorithm_with_null(std::string_view dotted_oid) { return sequence({oid(dotted_oid), null()}); }

}  // namespace platform::crypto::der
