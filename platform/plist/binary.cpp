// The binary form ("bplist00"). The reader trusts nothing in the input: every offset, count
// and size is checked against the buffer before it is used, cycles and deep nesting are
// refused, and the decoded size is bounded (shared objects are copied once per reference, so
// without a bound a small input could expand without limit).
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/bytes.hpp"
#include "platform/plist/detail.hpp"
#include "platform/plist/value.hpp"
#include "platform/text/utf8.hpp"

namespace platform::plist {
namespace {

using namespace std::string_literals;

constexpr std::size_t header_size = 8;
constexpr std::size_t trailer_size = 32;

[[noreturn]] void fail(const std::string& what) { throw ParseError("binary property list: " + what); }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : buf_(bytes) {
    // The smallest input has a header, one object byte, one table entry of one byte and the
    // trailer: 8 + 1 + 1 + 32 = 42 bytes. The check also keeps the subtraction below from
    // wrapping.
    if (buf_.size() < header_size + 1 + 1 + trailer_size) fail("too short");
    if (std::memcmp(buf_.data(), "bplist00", header_size) != 0) fail("no \"bplist00\" header");
    const std::size_t t = buf_.size() - trailer_size;
    offset_size_ = buf_[t + 6];
    ref_size_ = buf_[t + 7];
    num_objects_ = be(t + 8, 8);
    top_ = be(t + 16, 8);
    table_ = be(t + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8) fail("offset size " + std::to_string(offset_size_));
    if (ref_size_ < 1 || ref_size_ > 8) fail("object reference size " + std::to_string(ref_size_));
    if (table_ < header_size + 1 || table_ > t) fail("offset table at " + std::to_string(table_) + " outside the buffer");
    // Dividing avoids a product that could overflow for a huge count. The checks above come first
    // because they keep the divisor above zero and t - table_ from wrapping. A 10-byte table area
    // with 2-byte offsets holds at most 5 objects.
    if (num_objects_ == 0 || num_objects_ > (t - table_) / offset_size_)
      fail(std::to_string(num_objects_) + " objects do not fit the offset table");
    if (top_ >= num_objects_) fail("top object " + std::to_string(top_) + " out of range");
    // Objects lie between the header and the offset table.
    limit_ = static_cast<std::size_t>(table_);
    on_path_.assign(static_cast<std::size_t>(num_objects_), false);
    // The budget is 64 MiB plus 32 bytes per input byte, so a 1 MiB input may decode to 96 MiB of
    // charged size.
    budget_ = (std::uint64_t{64} << 20) + std::uint64_t{32} * buf_.size();
  }

  Value read() { return object(top_, 0); }

 private:
  std::uint64_t be(std::size_t pos, std::size_t n) const { return platform::load_be_n(buf_, pos, n); }

  // Checks that `n` bytes at `pos` lie inside the object area.
  void need(std::size_t pos, std::uint64_t n, const char* what) const {
    // Written as a subtraction because pos + n could wrap for an n read from the input; the first
    // test keeps limit_ - pos from wrapping.
    if (pos > limit_ || n > limit_ - pos) fail(std::string(what) + " at " + std::to_string(pos) + " runs past the object area");
  }

  // One budget serves the whole parse. An object referenced twice is decoded twice and so charged
  // twice, which is what bounds the expansion of shared objects.
  void charge(std::uint64_t cost) {
    if (cost > budget_) fail("decoded size exceeds the limit for this input");
    budget_ -= cost;
  }

  std::size_t object_offset(std::uint64_t index) const {
    // index has to be below num_objects_, or the read would leave the table; the constructor
    // checks this for the top object and ref for the others.
    const std::uint64_t offset = be(static_cast<std::size_t>(table_ + index * offset_size_), offset_size_);
    if (offset < header_size || offset >= limit_)
      fail("object " + std::to_string(index) + " at offset " + std::to_string(offset) + " outside the object area");
    return static_cast<std::size_t>(offset);
  }

  // The count of a marker's low nibble, or of the integer that follows a 0xF nibble.
  std::uint64_t count(std::uint8_t marker, std::size_t& pos) {
    // Leaves pos at the first payload byte. 0x53 gives 3 directly; 0x5F 0x11 0x01 0x00 gives 256
    // from a two-byte integer and moves pos on by three.
    if ((marker & 0x0F) != 0x0F) return marker & 0x0F;
    need(pos, 1, "count");
    const std::uint8_t int_marker = buf_[pos++];
    if ((int_marker & 0xF0) != 0x10 || (int_marker & 0x0F) > 3) fail("bad count marker at " + std::to_string(pos - 1));
    const std::size_t n = std::size_t{1} << (int_marker & 0x0F);
    need(pos, n, "count");
    const std::uint64_t c = be(pos, n);
    pos += n;
    return c;
  }

  // Checks that `count` items of `unit` bytes follow at `pos`, before anything is allocated.
  void need_items(std::size_t pos, std::uint64_t count, std::uint64_t unit, const char* what) const {
    // count * unit could wrap, as 2^63 items of 2 bytes would to 0, so the room left is divided
    // instead. The callers pass a unit of at least 1.
    if (pos > limit_ || count > (limit_ - pos) / unit)
      fail(std::string(what) + " of " + std::to_string(count) + " items at " + std::to_string(pos) + " runs past the object area");
  }

  std::uint64_t ref(std::size_t pos) const {
    const std::uint64_t r = be(pos, ref_size_);
    if (r >= num_objects_) fail("object reference " + std::to_string(r) + " out of range");
    return r;
  }

  Value object(std::uint64_t index, int depth) {
    if (depth > detail::max_depth) fail("nested deeper than " + std::to_string(detail::max_depth) + " levels");
    // The flag is set just while the object is being decoded: a second reference from a sibling is
    // fine, one from inside the object's own contents is a cycle. A failed decode leaves it set,
    // which does not matter as the exception ends the read.
    if (on_path_[index]) fail("object " + std::to_string(index) + " contains itself");
    on_path_[index] = true;
    Value v = decode(index, depth);
    on_path_[index] = false;
    return v;
  }

  // Containers charge their slots, strings and data their bytes.
  Value decode(std::uint64_t index, int depth) {
    const std::size_t off = object_offset(index);
    const std::uint8_t marker = buf_[off];
    std::size_t pos = off + 1;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return false;
        if (marker == 0x09) return true;
        break;
      case 0x1: {
        const unsigned n = marker & 0x0F;
        if (n > 4) break;
        const std::size_t size = std::size_t{1} << n;
        need(pos, size, "integer");
        // Widths of 1, 2 and 4 bytes are unsigned and 8 bytes is signed: 0x10 0xFF is 255, while
        // 0x13 followed by eight 0xFF bytes is -1.
        if (size < 8) return Integer::from_unsigned(be(pos, size));
        if (size == 8) return Integer::from_signed(static_cast<std::int64_t>(be(pos, 8)));
        const std::uint64_t high = be(pos, 8), low = be(pos + 8, 8);
        if (high == 0) return Integer::from_unsigned(low);
        // A 16-byte integer is accepted when it fits 64 bits. With the high half all ones, the low
        // half must have its top bit set too: a low half of 0 would mean -2^64, not 0.
        if (high == ~std::uint64_t{0} && (low >> 63) != 0) return Integer::from_signed(static_cast<std::int64_t>(low));
        fail("integer at " + std::to_string(off) + " outside the 64-bit range");
      }
      case 0x2:
        if (marker == 0x22) {
          need(pos, 4, "real");
          return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(pos, 4))));
        }
        if (marker == 0x23) {
          need(pos, 8, "real");
          return std::bit_cast<double>(be(pos, 8));
        }
        break;
      case 0x3:
        if (marker == 0x33) {
          need(pos, 8, "date");
          return Date{std::bit_cast<double>(be(pos, 8))};
        }
        break;
      case 0x4: {
        const std::uint64_t n = count(marker, pos);
        need_items(pos, n, 1, "data");
        charge(n);
        return Bytes(buf_.begin() + pos, buf_.begin() + pos + n);
      }
      case 0x5: {
        const std::uint64_t n = count(marker, pos);
        need_items(pos, n, 1, "string");
        charge(n);
        std::string s(reinterpret_cast<const char*>(buf_.data() + pos), n);
        // Strings are held as UTF-8, and in UTF-8 a byte above 127 is not a character by itself.
        for (char c : s)
          if (static_cast<unsigned char>(c) >= 0x80) fail("ASCII string at " + std::to_string(off) + " holds a byte above 127");
        return s;
      }
      case 0x6: {
        const std::uint64_t n = count(marker, pos);
        need_items(pos, n, 2, "string");
        // One UTF-16 unit becomes at most 3 UTF-8 bytes; a surrogate pair takes 4 for its two
        // units. need_items has bounded n, so the product cannot wrap.
        charge(n * 3);
        return utf16(pos, n, off);
      }
      case 0x8: {
        // The low nibble is the width less one: 0x80 has one byte, 0x83 four.
        const std::size_t n = (marker & 0x0F) + 1u;
        if (n > 8) fail("uid at " + std::to_string(off) + " wider than 64 bits");
        need(pos, n, "uid");
        return Uid{be(pos, n)};
      }
      case 0xA: {
        const std::uint64_t n = count(marker, pos);
        need_items(pos, n, ref_size_, "array");
        // Charged before reserve, since a reference of one byte in the input costs a whole Value
        // in memory.
        charge(n * sizeof(Value));
        Array array;
        array.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) array.push_back(object(ref(pos + i * ref_size_), depth + 1));
        return array;
      }
      case 0xD: {
        const std::uint64_t n = count(marker, pos);
        need_items(pos, n, 2 * std::uint64_t{ref_size_}, "dictionary");
        charge(n * sizeof(Dictionary::Entry));
        std::vector<Dictionary::Entry> entries;
        entries.reserve(static_cast<std::size_t>(n));
        std::unordered_set<std::string> seen;
        for (std::uint64_t i = 0; i < n; ++i) {
          Value key = object(ref(pos + i * ref_size_), depth + 1);
          const std::string* name = key.as_string();
          if (!name) fail("dictionary key of kind " + std::string(key.kind_name()));
          if (!seen.insert(*name).second) fail("duplicate key \"" + *name + "\"");
          // The keys' references come first, then the values'. With n = 2 and one-byte references,
          // the keys are at pos and pos + 1, their values at pos + 2 and pos + 3.
          entries.emplace_back(*name, object(ref(pos + (n + i) * ref_size_), depth + 1));
        }
        return Dictionary::from_entries(std::move(entries));
      }
      default: break;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", marker);
    fail("unsupported object marker "s + buf + " at " + std::to_string(off));
  }

  std::string utf16(std::size_t pos, std::uint64_t n, std::size_t off) const {
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t cp = static_cast<std::uint32_t>(be(pos + 2 * i, 2));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate in the last unit gets 0 as its partner, which fails the next test
        // without reading past the string.
        const std::uint32_t lo = i + 1 < n ? static_cast<std::uint32_t>(be(pos + 2 * (i + 1), 2)) : 0;
        if (lo < 0xDC00 || lo > 0xDFFF) fail("UTF-16 string at " + std::to_string(off) + " has an unpaired surrogate");
        // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        fail("UTF-16 string at " + std::to_string(off) + " has an unpaired surrogate");
      }
      platform::text::append_utf8(out, static_cast<char32_t>(cp));
    }
    return out;
  }

  std::span<const std::uint8_t> buf_;
  unsigned offset_size_ = 0, ref_size_ = 0;
  std::uint64_t num_objects_ = 0, top_ = 0, table_ = 0;
  std::size_t limit_ = 0;
  std::vector<bool> on_path_;
  std::uint64_t budget_ = 0;
};

// UTF-8 to UTF-16 code units; std::invalid_argument for text that is not UTF-8.
std::vector<std::uint16_t> to_utf16(std::string_view s) {
  std::vector<std::uint16_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else {
      throw std::invalid_argument("string is not valid UTF-8");
    }
    if (i + len > s.size()) throw std::invalid_argument("string is not valid UTF-8");
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) throw std::invalid_argument("string is not valid UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by length: a code point below the minimum was written longer than needed. 0xC0 0x80
    // decodes to 0 in two bytes, under 0x80, and is refused.
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw std::invalid_argument("string is not valid UTF-8");
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
    i += len;
  }
  return out;
}

// The widths are powers of two because the integer markers store their exponent; 300 needs 2
// bytes, 70000 takes 4 rather than 3.
unsigned bytes_for(std::uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFF) return 4;
  return 8;
}

// Objects are numbered depth first (a container before its contents, a dictionary's keys
// before its values); equal strings and booleans are written once.
class Writer {
 public:
  // Collects and numbers the objects first, then emits them: the reference width depends on the
  // final count, and containers are written with that width. The writer is used up afterwards, as
  // the buffer is moved out and the tables stay filled.
  Bytes write(const Value& top) {
    add(top);
    ref_size_ = bytes_for(objects_.size() - 1);
    out_.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const auto& obj : objects_) {
      offsets.push_back(out_.size());
      emit(obj);
    }
    const std::uint64_t table = out_.size();
    // Offsets grow as the output does, so the last is the largest. There is at least one, because
    // add(top) stores an object.
    const unsigned offset_size = bytes_for(offsets.back());
    for (std::uint64_t o : offsets) put(o, offset_size);
    out_.insert(out_.end(), 6, 0);
    out_.push_back(static_cast<std::uint8_t>(offset_size));
    out_.push_back(static_cast<std::uint8_t>(ref_size_));
    put(objects_.size(), 8);
    // The top value was added first and is object 0.
    put(0, 8);
    put(table, 8);
    return std::move(out_);
  }

 private:
  // The pointers, like the views in strings_, lead into the value being written, which has to stay
  // unchanged until write returns.
  struct Object {
    const Value* value = nullptr;       // or, for a dictionary key:
    const std::string* key = nullptr;
    std::vector<std::uint64_t> refs;    // an array's items; a dictionary's keys, then values
  };

  std::uint64_t add_string(const std::string& s, const Value* value) {
    // objects_.size() is the index the string will get if it is new; for a known one the stored
    // index is returned. A key and a value with the same text share one object.
    auto [it, fresh] = strings_.try_emplace(s, objects_.size());
    if (fresh) objects_.push_back(Object{value, value ? nullptr : &s, {}});
    return it->second;
  }

  std::uint64_t add(const Value& v) {
    if (const std::string* s = v.as_string()) return add_string(*s, &v);
    if (const bool* b = v.as_bool()) {
      auto& slot = *b ? true_ : false_;
      if (!slot) {
        slot = objects_.size();
        objects_.push_back(Object{&v, nullptr, {}});
      }
      return *slot;
    }
    const std::uint64_t index = objects_.size();
    objects_.push_back(Object{&v, nullptr, {}});
    std::vector<std::uint64_t> refs;
    if (const Array* a = v.as_array()) {
      refs.reserve(a->size());
      for (const auto& item : *a) refs.push_back(add(item));
    } else if (const Dictionary* d = v.as_dict()) {
      refs.reserve(2 * d->size());
      for (const auto& entry : *d) refs.push_back(add_string(entry.first, nullptr));
      for (const auto& entry : *d) refs.push_back(add(entry.second));
    }
    // Adding the children may have reallocated objects_, so the entry is found again by index; a
    // reference taken before the loops could dangle.
    objects_[index].refs = std::move(refs);
    return index;
  }

  void put(std::uint64_t v, unsigned n) { platform::append_be_n(out_, v, n); }

  void marker(std::uint8_t kind, std::uint64_t count) {
    // Counts up to 14 go in the low nibble; 0x0F there announces an integer. For a 300-byte ASCII
    // string: 0x5F, then 0x11 since 2 = 2^1, then 0x01 0x2C.
    if (count < 15) {
      out_.push_back(static_cast<std::uint8_t>(kind | count));
      return;
    }
    out_.push_back(static_cast<std::uint8_t>(kind | 0x0F));
    const unsigned n = bytes_for(count);
    out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(n)));
    put(count, n);
  }

  void emit_string(std::string_view s) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      marker(0x50, s.size());
      out_.insert(out_.end(), s.begin(), s.end());
      return;
    }
    const auto units = to_utf16(s);
    // The count is in UTF-16 units, not bytes: "é" is two UTF-8 bytes but one unit, written as
    // 0x61 0x00 0xE9.
    marker(0x60, units.size());
    for (std::uint16_t u : units) put(u, 2);
  }

  void emit(const Object& obj) {
    if (obj.key) return emit_string(*obj.key);
    const Value& v = *obj.value;
    switch (v.kind()) {
      case Kind::Boolean: out_.push_back(*v.as_bool() ? 0x09 : 0x08); break;
      case Kind::Integer: {
        const Integer& i = *v.as_integer();
        if (i.is_unsigned) {
          // Sixteen bytes, because Reader takes the 8-byte form as signed and would turn a value
          // of 2^63 or more negative.
          out_.push_back(0x14);
          put(0, 8);
          put(static_cast<std::uint64_t>(i.bits), 8);
        } else if (i.bits < 0) {
          // Negative numbers take the full 8 bytes: -1 as the single byte 0xFF would be read back
          // as 255.
          out_.push_back(0x13);
          put(static_cast<std::uint64_t>(i.bits), 8);
        } else {
          const unsigned n = bytes_for(static_cast<std::uint64_t>(i.bits));
          out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(n)));
          put(static_cast<std::uint64_t>(i.bits), n);
        }
        break;
      }
      case Kind::Real:
        out_.push_back(0x23);
        put(std::bit_cast<std::uint64_t>(*v.as_real()), 8);
        break;
      case Kind::Date:
        out_.push_back(0x33);
        put(std::bit_cast<std::uint64_t>(v.as_date()->seconds), 8);
        break;
      case Kind::Data: {
        const Bytes& d = *v.as_data();
        marker(0x40, d.size());
        out_.insert(out_.end(), d.begin(), d.end());
        break;
      }
      case Kind::String: emit_string(*v.as_string()); break;
      case Kind::Uid: {
        const unsigned n = bytes_for(v.as_uid()->value);
        // The value 300 needs 2 bytes and is written as 0x81 0x01 0x2C.
        out_.push_back(static_cast<std::uint8_t>(0x80 | (n - 1)));
        put(v.as_uid()->value, n);
        break;
      }
      case Kind::Array:
        marker(0xA0, obj.refs.size());
        for (std::uint64_t r : obj.refs) put(r, ref_size_);
        break;
      case Kind::Dictionary:
        marker(0xD0, obj.refs.size() / 2);
        for (std::uint64_t r : obj.refs) put(r, ref_size_);
        break;
    }
  }

  std::vector<Object> objects_;
  std::unordered_map<std::string_view, std::uint64_t> strings_;
  std::optional<std::uint64_t> true_, false_;
  unsigned ref_size_ = 1;
  Bytes out_;
};

}  // namespace

// A new Writer per call, since its tables and buffer hold one document.
Bytes to_binary(const Value& value) { return Writer().write(value); }

Value parse_binary(std::span<const std::uint8_t> bytes) { return Reader(bytes).read(); }

}  // namespace platform::plist
