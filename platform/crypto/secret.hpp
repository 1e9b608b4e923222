#pragma once
// The one way a secret is held (a password, a session key, a private key, a token): a
// `Secret` owns its value and wipes it with OPENSSL_cleanse when it is destroyed, assigned
// over, moved from or cleared. It is never copied by accident (`clone()` is explicit) and
// has no output operator or formatter, so it cannot be logged by mistake; its contents are
// read through `text()`, `view()` or `str()` only.
//
//   SecretString password(std::move(typed));   // `typed` is wiped as well
//   client.login(password.text());
//   Secret<plist::Dictionary> reply(plist::parse_dictionary(plain.view()));
//
// A value kind is held once it has a `wipe(T&)` beside it (found by argument-dependent
// lookup): strings, byte vectors and fixed arrays (a digest) here, property-list
// dictionaries in platform/plist.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::crypto {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot drop: the one
// wipe every holder of a secret goes through.
void cleanse(void* data, std::size_t size) noexcept;
// Any contiguous buffer owned elsewhere (a digest on the stack, a library's output).
template <class Container>
void cleanse(Container& c) noexcept {
  cleanse(c.data(), c.size() * sizeof(*c.data()));
}
// Wipes the whole buffer (its capacity, not only the text or bytes it holds now: a value
// shortened in place leaves its old tail past the end) and empties it.
void wipe(std::string& text) noexcept;
void wipe(std::vector<std::uint8_t>& bytes) noexcept;
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& bytes) noexcept {
  cleanse(bytes);
}
// Moves `from` into `to` (wiped first) and wipes `from`, leaving no copy behind: a short
// string lives inside the object itself, so moving it copies the bytes and leaves them in
// `from` past its new length, where no wipe may reach; it is copied and wiped instead.
void take(std::string& to, std::string& from) noexcept;
// Any other value kind moves its storage over whole.
template <class T>
void take(T& to, T& from) noexcept {
  wipe(to);
  to = std::move(from);
  wipe(from);
}

template <class T>
class Secret {
 public:
  Secret() = default;
  // Takes the value and leaves `value` wiped and empty.
  explicit Secret(T&& value) noexcept { take(value_, value); }
  Secret(Secret&& other) noexcept { take(value_, other.value_); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) take(value_, other.value_);
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(value_); }

  // Wipes the value and leaves an empty one.
  void clear() noexcept { wipe(value_); }
  // A second secret with the same value, for a holder that outlives this one.
  Secret clone() const {
    T copy = value_;
    return Secret(std::move(copy));
  }

  const T& get() const { return value_; }
  T& get() { return value_; }

  // Bytes and text (a Secret<std::string>).
  explicit Secret(std::span<const std::uint8_t> bytes)
    requires std::same_as<T, std::string>
      : value_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  // `size` zero bytes, to be filled in place through span().
  explicit Secret(std::size_t size)
    requires std::same_as<T, std::string>
      : value_(size, '\0') {}
  std::string_view text() const
    requires std::same_as<T, std::string>
  {
    return value_;
  }
  // For a library call that takes a std::string: no copy is made.
  const std::string& str() const
    requires std::same_as<T, std::string>
  {
    return value_;
  }
  std::span<const std::uint8_t> view() const
    requires std::same_as<T, std::string>
  {
    return {reinterpret_cast<const std::uint8_t*>(value_.data()), value_.size()};
  }
  std::span<std::uint8_t> span()
    requires std::same_as<T, std::string>
  {
    return {reinterpret_cast<std::uint8_t*>(value_.data()), value_.size()};
  }
  const std::uint8_t* data() const
    requires std::same_as<T, std::string>
  {
    return view().data();
  }
  std::uint8_t* data()
    requires std::same_as<T, std::string>
  {
    return span().data();
  }
  std::size_t size() const
    requires std::same_as<T, std::string>
  {
    return value_.size();
  }
  bool empty() const
    requires std::same_as<T, std::string>
  {
    return value_.empty();
  }
  // Makes room for `capacity` bytes, so that growing up to it never moves the value; the
  // buffer it leaves is wiped first.
  void reserve(std::size_t capacity)
    requires std::same_as<T, std::string>
  {
    if (capacity <= value_.capacity()) return;
    std::string larger;
    larger.reserve(capacity);
    larger.assign(value_);
    wipe(value_);
    value_ = std::move(larger);
  }
  std::size_t capacity() const
    requires std::same_as<T, std::string>
  {
    return value_.capacity();
  }
  // Keeps the first `size` bytes (at most size()), in place: nothing is copied elsewhere.
  void shrink(std::size_t size)
    requires std::same_as<T, std::string>
  {
    if (size < value_.size()) {
      cleanse(value_.data() + size, value_.size() - size);
      value_.resize(size);
    }
  }

 private:
  T value_{};
};

// Secret bytes or text.
using SecretString = Secret<std::string>;

namespace testing {
// Called after each wipe, while the wiped bytes are still owned, with where they are and
// how many: a test checks that they are zero. Null stops the calls.
using WipeObserver = void (*)(const void* data, std::size_t size);
void observe_wipes(WipeObserver observer) noexcept;
}  // namespace testing

}  // namespace platform::crypto
