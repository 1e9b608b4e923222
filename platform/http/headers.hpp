#pragma once
// HTTP header collections: names compared case-insensitively and held in lower case,
// entries kept in insertion order. Names and values are checked as they go in, because
// libcurl writes whatever it is given onto the wire: a value from a server or from the
// user holding "\r\n" must never become a second header.
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// A token of RFC 9110 (letters, digits and !#$%&'*+-.^_`|~), not empty.
bool is_valid_header_name(std::string_view name);
// No byte below 0x20 but the horizontal tab, and no 0x7F; bytes from 0x80 up are allowed.
bool is_valid_header_value(std::string_view value);

// The name as HTTP/1.1 writes it here: the first letter and every letter after a hyphen
// in upper case, all others in lower case ("x-apple-i-md-m" -> "X-Apple-I-Md-M").
std::string title_case(std::string_view name);

class HeaderMap {
 public:
  struct Entry {
    std::string name;  // lower case
    std::string value;
  };

  // Sets the header, replacing every earlier entry of the name in the place of the first.
  // Throws HttpError (InvalidHeaderName or InvalidHeaderValue) and changes nothing when
  // the name or the value is refused.
  void insert(std::string_view name, std::string_view value);
  // Adds an entry after any earlier ones of the same name; checked as insert.
  void append(std::string_view name, std::string_view value);
  // Takes every entry of `other` in its order: the entries of a name replace this map's
  // entries of that name (several values of one name in `other` all arrive).
  void extend(const HeaderMap& other);

  // For headers that arrived from a peer: the name is lowered, nothing is refused.
  void append_received(std::string_view name, std::string_view value);

  // The first value of the name, or null.
  const std::string* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  // Removes every entry of the name; false when there was none.
  bool erase(std::string_view name);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace platform::http
