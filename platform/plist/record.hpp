#pragma once
// The one reader of keys in property-list records from outside (pair records, daemon and
// server replies, stored state): it finds a key, checks the kind of its value and, for an
// integer, its range. What a refusal says is the caller's: each reader passes a function
// that turns a `KeyFault` into its own error with its own texts, since those texts are
// fixed per protocol. Without one, the refusal is KeyError:
//   key "Status" is missing / key "Status" is Integer, expected String /
//   key "Port" is an Integer out of range
//
//   plist::KeyReader read(reply, refuse_in_my_words);
//   std::string name = read.string("DeviceName");
//   if (const plist::Bytes* bag = read.optional_data("EscrowBag")) ...
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"

namespace platform::plist {

// What a reader asked of a value.
enum class Want { Any, String, Data, Boolean, SignedInteger, UnsignedInteger, Date, Dictionary, Array };

// The kind's name as Value::kind_name spells it ("String", "Integer" for both integers;
// "Value" for Any).
std::string_view kind_name(Want want);

struct KeyFault {
  enum class Why {
    Missing,    // the key is absent
    WrongKind,  // its value is of another kind
    BadValue,   // of the right kind but unusable: an integer out of range, text that is no text
  };
  Why why;
  std::string_view key;  // empty for a value read on its own
  Want wanted;
  const Value* found;         // null when missing
  const Dictionary* record;   // the dictionary the key was looked in; null for a value on its own
};

// Throws the reader's error for `fault`. It must not return.
using Refuse = void (*)(const KeyFault& fault);

// The default refusal: KeyError with the texts above.
[[noreturn]] void refuse_with_key_error(const KeyFault& fault);

// Where a value came from, for its refusal.
struct Refusal {
  Refuse refuse = refuse_with_key_error;
  std::string_view key = {};
  const Dictionary* record = nullptr;

  [[noreturn]] void operator()(KeyFault::Why why, Want wanted, const Value* found) const;
};

// Kind checks of a value already in hand (an array element, a value a table walk found).
const std::string& read_string(const Value& value, const Refusal& refusal);
const Bytes& read_data(const Value& value, const Refusal& refusal);
bool read_bool(const Value& value, const Refusal& refusal);
std::int64_t read_signed(const Value& value, const Refusal& refusal);
// An integer from 0 to `max`.
std::uint64_t read_unsigned(const Value& value, const Refusal& refusal,
                            std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
const Date& read_date(const Value& value, const Refusal& refusal);
const Dictionary& read_dictionary(const Value& value, const Refusal& refusal);
const Array& read_array(const Value& value, const Refusal& refusal);

// The keys of one record.
class KeyReader {
 public:
  explicit KeyReader(const Dictionary& record, Refuse refuse = refuse_with_key_error)
      : record_(record), refuse_(refuse) {}

  // Required keys: a missing key is refused with the kind the caller wanted.
  const Value& value(std::string_view key, Want wanted = Want::Any) const;
  const std::string& string(std::string_view key) const;
  const Bytes& data(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::int64_t signed_integer(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key,
                                 std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
  const Date& date(std::string_view key) const;
  const Dictionary& dictionary(std::string_view key) const;
  const Array& array(std::string_view key) const;

  // Optional keys: null when absent, refused when of another kind.
  const std::string* optional_string(std::string_view key) const;
  const Bytes* optional_data(std::string_view key) const;

  // Refuses the record's `key` the reader's way, for a rule of the caller's own.
  [[noreturn]] void refuse(KeyFault::Why why, std::string_view key, Want wanted, const Value* found) const;

 private:
  Refusal refusal(std::string_view key) const { return {refuse_, key, &record_}; }

  const Dictionary& record_;
  Refuse refuse_;
};

}  // namespace platform::plist
