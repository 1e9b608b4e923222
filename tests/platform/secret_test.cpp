// The secret holder: every way a held value is given up (destroyed, assigned over, moved
// away, cleared, cut short) wipes the very bytes that held it while they are still owned,
// as the wipe observer sees them; nothing leaves a copy behind in a moved-from string.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/plist/value.hpp"

namespace crypto = platform::crypto;
namespace plist = platform::plist;
using crypto::Secret;
using crypto::SecretString;

namespace {

// Neither copied by accident nor written to a log or a stream.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };
static_assert(!std::is_copy_constructible_v<SecretString> && !std::is_copy_assignable_v<SecretString>);
static_assert(std::is_nothrow_move_constructible_v<SecretString> && std::is_nothrow_move_assignable_v<SecretString>);
static_assert(!fmt::is_formattable<SecretString>::value && !Streamable<SecretString>);
static_assert(!std::is_copy_constructible_v<Secret<plist::Dictionary>>);

// One wipe as the observer saw it: where, how long, and whether it was all zeros then.
struct Wipe {
  const void* data;
  std::size_t size;
  bool zeroed;
};
std::vector<Wipe> g_wipes;

void record(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  bool zeroed = true;
  for (std::size_t i = 0; i < size; ++i) zeroed = zeroed && bytes[i] == 0;
  g_wipes.push_back({data, size, zeroed});
}

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wipes.clear();
    crypto::testing::observe_wipes(record);
  }
  void TearDown() override { crypto::testing::observe_wipes(nullptr); }

  // Whether one wipe covered the `size` bytes at `data`, and they were all zeros when it
  // was seen.
  static bool wiped(const void* data, std::size_t size) {
    const auto* begin = static_cast<const unsigned char*>(data);
    for (const Wipe& w : g_wipes) {
      const auto* from = static_cast<const unsigned char*>(w.data);
      if (from <= begin && begin + size <= from + w.size) return w.zeroed;
    }
    return false;
  }
};

// A short text lives inside the string object; a long one on the heap.
const std::string kShort = "pässwörd";
const std::string kLong = "a password long enough to live on the heap, not in the object";

TEST_F(SecretTest, EveryWayOfGivingUpTheValueWipesItsBytes) {
  struct Case {
    const char* name;
    // Does the step to `held`; `other` is a second secret the step may use.
    std::function<void(std::optional<SecretString>& held, SecretString& other)> step;
  };
  const Case cases[] = {
      {"destroyed", [](auto& held, auto&) { held.reset(); }},
      {"cleared", [](auto& held, auto&) { held->clear(); }},
      {"assigned over", [](auto& held, auto& other) { *held = std::move(other); }},
      {"assigned an empty one", [](auto& held, auto&) { *held = SecretString(); }},
  };
  for (const std::string& text : {kShort, kLong}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {} bytes", c.name, text.size()));
      std::optional<SecretString> held{SecretString(std::string(text))};
      SecretString other(std::string("the other one"));
      const std::uint8_t* data = held->data();
      g_wipes.clear();
      c.step(held, other);
      EXPECT_TRUE(wiped(data, text.size()));
    }
  }
}

TEST_F(SecretTest, MovesLeaveNoCopyInTheSourceAndKeepTheValue) {
  for (const std::string& text : {kShort, kLong}) {
    SCOPED_TRACE(text.size());
    // From a plain string, as a password arrives from a text field.
    std::string typed = text;
    const char* typed_data = typed.data();
    const bool in_object = typed.capacity() <= std::string().capacity();
    SecretString first(std::move(typed));
    EXPECT_EQ(first.text(), text);
    EXPECT_TRUE(typed.empty());
    // A short text could only be copied out of the object: its bytes there are wiped.
    if (in_object) {
      EXPECT_TRUE(wiped(typed_data, text.size()));
    }

    // Between secrets, by construction and by assignment.
    const std::uint8_t* first_data = first.data();
    g_wipes.clear();
    SecretString second(std::move(first));
    EXPECT_EQ(second.text(), text);
    EXPECT_TRUE(first.empty());
    if (in_object) {
      EXPECT_TRUE(wiped(first_data, text.size()));
    }

    SecretString third;
    const std::uint8_t* second_data = second.data();
    g_wipes.clear();
    third = std::move(second);
    EXPECT_EQ(third.text(), text);
    EXPECT_TRUE(second.empty());
    if (in_object) {
      EXPECT_TRUE(wiped(second_data, text.size()));
    }
  }
}

TEST_F(SecretTest, CloneIsIndependentAndShrinkWipesTheCutTail) {
  SecretString original{std::string(kLong)};
  {
    SecretString copy = original.clone();
    EXPECT_EQ(copy.text(), kLong);
    EXPECT_NE(copy.data(), original.data());
  }
  EXPECT_EQ(original.text(), kLong);

  const std::uint8_t* tail = original.data() + 10;
  g_wipes.clear();
  original.shrink(10);
  EXPECT_EQ(original.text(), kLong.substr(0, 10));
  EXPECT_TRUE(wiped(tail, kLong.size() - 10));
  original.shrink(20);  // never grows
  EXPECT_EQ(original.size(), 10u);
}

// A value shortened in place (a password edited in its field) keeps its old tail past
// its end: a wipe must reach the whole buffer, not only the bytes held now.
TEST_F(SecretTest, AWipeReachesTheWholeCapacityAfterTheValueShrank) {
  struct Case {
    const char* name;
    std::function<void(SecretString&)> shorten;
  };
  const Case cases[] = {
      {"resized", [](SecretString& s) { s.get().resize(3); }},
      {"erased", [](SecretString& s) { s.get().erase(2); }},
      {"emptied", [](SecretString& s) { s.get().clear(); }},
      {"shrunk", [](SecretString& s) { s.shrink(4); }},
  };
  for (const std::string& text : {kShort, kLong}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {} bytes", c.name, text.size()));
      SecretString held{std::string(text)};
      c.shorten(held);
      const std::uint8_t* data = held.data();
      const std::size_t capacity = held.capacity();
      g_wipes.clear();
      held.clear();
      EXPECT_TRUE(wiped(data, capacity));
      EXPECT_TRUE(held.empty());
    }
  }
}

TEST_F(SecretTest, ReserveMovesTheValueAndWipesTheBufferItLeft) {
  SecretString held{std::string(kShort)};
  const std::uint8_t* before = held.data();
  held.reserve(256);
  EXPECT_EQ(held.text(), kShort);
  EXPECT_GE(held.capacity(), 256u);
  EXPECT_TRUE(wiped(before, kShort.size()));
  // Growing within the room reserved never moves it.
  const std::uint8_t* room = held.data();
  held.get().append(200, 'x');
  EXPECT_EQ(held.data(), room);
  held.reserve(10);
  EXPECT_EQ(held.data(), room);
}

TEST_F(SecretTest, BytesAreHeldAsGiven) {
  const std::vector<std::uint8_t> bytes{0x00, 0xff, 0x10, 0x00, 0x7f};
  const SecretString secret{std::span<const std::uint8_t>(bytes)};
  EXPECT_EQ(std::vector<std::uint8_t>(secret.view().begin(), secret.view().end()), bytes);
  SecretString filled(3);
  filled.span()[1] = 9;
  EXPECT_EQ(std::vector<std::uint8_t>(filled.view().begin(), filled.view().end()), (std::vector<std::uint8_t>{0, 9, 0}));
}

// A record of secrets (a decrypted server reply) wipes every string, data value and key
// down its nesting when it goes.
TEST_F(SecretTest, ARecordWipesEveryLeafAndKey) {
  std::optional<Secret<plist::Dictionary>> record(Secret<plist::Dictionary>(plist::Dictionary{
      {"GsIdmsToken", std::string(kLong)},
      {"sk", plist::Bytes(32, 7)},
      {"t", plist::Dictionary{{"com.apple.gs.idms.pet", plist::Dictionary{{"token", std::string(kLong)}}}}},
      {"list", plist::Array{std::string(kLong), plist::Bytes(4, 1)}},
      {"status", 200},
  }));
  const plist::Dictionary& d = record->get();
  const plist::Dictionary& pet = *d.get_dict("t")->get_dict("com.apple.gs.idms.pet");
  const plist::Array& list = *d.get_array("list");
  const struct {
    const char* name;
    const void* data;
    std::size_t size;
  } leaves[] = {
      {"string", d.get_string("GsIdmsToken")->data(), kLong.size()},
      {"data", d.get_data("sk")->data(), 32},
      {"nested string", pet.get_string("token")->data(), kLong.size()},
      {"string in an array", list[0].as_string()->data(), kLong.size()},
      {"data in an array", list[1].as_data()->data(), 4},
      {"key", d.begin()->first.data(), d.begin()->first.size()},
  };
  record.reset();
  for (const auto& leaf : leaves) {
    SCOPED_TRACE(leaf.name);
    EXPECT_TRUE(wiped(leaf.data, leaf.size));
  }
}

}  // namespace
