#pragma once
// A small DER writer for structures whose exact bytes matter (CMS signed attributes,
// SignedData, PKCS#12 bags) where OpenSSL's builders add or reorder things. Every function
// returns one complete element (tag, definite length, content).
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace platform::crypto::der {

using platform::Bytes;

class DerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Content of 2^28 bytes or more is refused, as common DER libraries do.
inline constexpr std::size_t max_length = (std::size_t{1} << 28) - 1;

namespace tag {
inline constexpr std::uint8_t boolean = 0x01, integer = 0x02, octet_string = 0x04, null = 0x05,
                              oid = 0x06, utf8_string = 0x0c, utc_time = 0x17,
                              generalized_time = 0x18, sequence = 0x30, set = 0x31;
// Context-specific constructed [n], implicit or explicit.
constexpr std::uint8_t context(unsigned n) { return static_cast<std::uint8_t>(0xa0 | n); }
}  // namespace tag

// The definite length octets of `length` (short form below 128, else minimal long form).
Bytes length_octets(std::size_t length);
// An element of a single-byte tag around `content`.
Bytes element(std::uint8_t tag, std::span<const std::uint8_t> content);
// Concatenation of already encoded elements, and a SEQUENCE / tagged element of them.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts);
Bytes sequence(std::initializer_list<std::span<const std::uint8_t>> elements);
Bytes constructed(std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> elements);
// A DER SET OF: members sorted by their encodings; two equal members are refused.
Bytes set_of(std::vector<Bytes> members);

Bytes integer(std::int64_t value);
Bytes unsigned_integer(std::uint64_t value);
// An INTEGER from big-endian magnitude bytes (leading zeros dropped, a 0x00 added when the
// top bit is set, so the value stays non-negative).
Bytes unsigned_integer(std::span<const std::uint8_t> big_endian);
Bytes null();
Bytes boolean(bool value);
Bytes octet_string(std::span<const std::uint8_t> content);
Bytes utf8_string(std::string_view text);
// An OBJECT IDENTIFIER from its dotted text ("1.2.840.113549.1.7.2").
Bytes oid(std::string_view dotted);
// UTCTime for 1950..2049, else GeneralizedTime; seconds since the Unix epoch. Refuses
// instants before 1970 or after 9999 (the range of common DER date types).
Bytes time(std::int64_t unix_seconds);

// An AlgorithmIdentifier with NULL parameters.
Bytes algorithm_with_null(std::string_view dotted_oid);

}  // namespace platform::crypto::der
