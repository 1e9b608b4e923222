/*
 * Reads typed values out of property-list dictionaries and sends each failure to a function the
 * caller chose. A KeyReader method looks the key up, then hands the value and a Refusal to the
 * matching read function, which checks the kind and, for integers, the range. A failure becomes a
 * KeyFault passed to the chosen function, which has to throw. KeyReader keeps only a reference to
 * the record, so the record must outlive it.
 */
#include "platform/plist/record.hpp"

namespace platform::plist {

std::string_view kind_name(Want want) {
  switch (want) {
    case Want::Any: return "Value";
    case Want::String: return "String";
    case Want::Data: return "Data";
    case Want::Boolean: return "Boolean";
    case Want::SignedInteger:
    case Want::UnsignedInteger: return "Integer";
    case Want::Date: return "Date";
    case Want::Dictionary: return "Dictionary";
    case Want::Array: return "Array";
  }
  // Reached only for a number outside the enumerators, as the switch has no default.
  return "Value";
}

void refuse_with_key_error(const KeyFault& fault) {
  const std::string key(fault.key);
  const std::string quoted = "key \"" + key + "\"";
  switch (fault.why) {
    case KeyFault::Why::Missing: throw KeyError(key, quoted + " is missing");
    case KeyFault::Why::WrongKind:
      // `found` is dereferenced here and for BadValue, so a fault of either sort must carry the
      // value; only Missing may leave it null.
      throw KeyError(key, quoted + " is " + std::string(fault.found->kind_name()) + ", expected " +
                              std::string(kind_name(fault.wanted)));
    // Leaves the switch for the final throw, which also catches a `why` outside the enumerators,
    // since a [[noreturn]] function must not return.
    case KeyFault::Why::BadValue: break;
  }
  throw KeyError(key, quoted + " is an " + std::string(fault.found->kind_name()) + " out of range");
}

void Refusal::operator()(KeyFault::Why why, Want wanted, const Value* found) const {
  refuse(KeyFault{why, key, wanted, found, record});
  // A refusal that returns would let the reader go on with nothing: stop here all the same.
  throw ParseError("a property-list refusal returned");
}

namespace {

// Calls the accessor `as` on the value and takes a null result to mean another kind. No return
// follows the refusal because Refusal's call operator always throws.
template <class T>
const T& of_kind(const Value& value, const Refusal& refusal, Want wanted, const T* (Value::*as)() const) {
  if (const T* p = (value.*as)()) return *p;
  refusal(KeyFault::Why::WrongKind, wanted, &value);
}

}  // namespace

const std::string& read_string(const Value& value, const Refusal& refusal) {
  return of_kind(value, refusal, Want::String, &Value::as_string);
}

const Bytes& read_data(const Value& value, const Refusal& refusal) {
  return of_kind(value, refusal, Want::Data, &Value::as_data);
}

bool read_bool(const Value& value, const Refusal& refusal) {
  return of_kind(value, refusal, Want::Boolean, &Value::as_bool);
}

std::int64_t read_signed(const Value& value, const Refusal& refusal) {
  const Integer& i = of_kind(value, refusal, Want::SignedInteger, &Value::as_integer);
  // The kind was right, so an integer that as_signed cannot give is reported as BadValue, not
  // WrongKind.
  if (auto n = i.as_signed()) return *n;
  refusal(KeyFault::Why::BadValue, Want::SignedInteger, &value);
}

std::uint64_t read_unsigned(const Value& value, const Refusal& refusal, std::uint64_t max) {
  const Integer& i = of_kind(value, refusal, Want::UnsignedInteger, &Value::as_integer);
  // With a `max` of 65535, 70000 is refused as BadValue, and so is an integer for which
  // as_unsigned is empty.
  if (auto n = i.as_unsigned(); n && *n <= max) return *n;
  refusal(KeyFault::Why::BadValue, Want::UnsignedInteger, &value);
}

const Date& read_date(const Value& value, const Refusal& refusal) {
  return of_kind(value, refusal, Want::Date, &Value::as_date);
}

const Dictionary& read_dictionary(const Value& value, const Refusal& refusal) {
  return of_kind<Dictionary>(value, refusal, Want::Dictionary, &Value::as_dict);
}

const Array& read_array(const Value& value, const Refusal& refusal) {
  return of_kind<Array>(value, refusal, Want::Array, &Value::as_array);
}

// `wanted` only labels the Missing fault. A value of whatever kind is returned, and checking it is
// left to the caller.
const Value& KeyReader::value(std::string_view key, Want wanted) const {
  if (const Value* v = record_.find(key)) return *v;
  refuse(KeyFault::Why::Missing, key, wanted, nullptr);
}

// An absent key is refused inside value(), before read_string can check a kind. The other required
// accessors take the same two steps.
const std::string& KeyReader::string(std::string_view key) const {
  return read_string(value(key, Want::String), refusal(key));
}

const Bytes& KeyReader::data(std::string_view key) const { return read_data(value(key, Want::Data), refusal(key)); }

bool KeyReader::boolean(std::string_view key) const { return read_bool(value(key, Want::Boolean), refusal(key)); }

std::int64_t KeyReader::signed_integer(std::string_view key) const {
  return read_signed(value(key, Want::SignedInteger), refusal(key));
}

std::uint64_t KeyReader::unsigned_integer(std::string_view key, std::uint64_t max) const {
  return read_unsigned(value(key, Want::UnsignedInteger), refusal(key), max);
}

const Date& KeyReader::date(std::string_view key) const { return read_date(value(key, Want::Date), refusal(key)); }

const Dictionary& KeyReader::dictionary(std::string_view key) const {
  return read_dictionary(value(key, Want::Dictionary), refusal(key));
}

const Array& KeyReader::array(std::string_view key) const { return read_array(value(key, Want::Array), refusal(key)); }

// Null means only that the key is absent; a present value of another kind is still refused.
const std::string* KeyReader::optional_string(std::string_view key) const {
  const Value* v = record_.find(key);
  return v ? &read_string(*v, refusal(key)) : nullptr;
}

const Bytes* KeyReader::optional_data(std::string_view key) const {
  const Value* v = record_.find(key);
  return v ? &read_data(*v, refusal(key)) : nullptr;
}

// Uses the same Refusal as the built-in checks, so a caller's own rule reaches the same function
// with the key and record filled in.
void KeyReader::refuse(KeyFault::Why why, std::string_view key, Want wanted, const Value* found) const {
  refusal(key)(why, wanted, found);
}

}  // namespace platform::plist
