#pragma once
// The fakes' own reading of one hexadecimal digit (their percent-decoding of requests).
namespace fakes {

// 0 to 15, or -1 for a character that is no hexadecimal digit.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace fakes
