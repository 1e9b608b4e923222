/*
 * Pins how the JSON readers, member getters and compact writer behave at their edges. The readers
 * differ in where they refuse a repeated member: parse_strict at the top level,
 * parse_strict_unique at every depth, and parse_strict_records wherever its rules say. The getters
 * then take members out of a parsed value by type, and the text of their errors is compared word
 * for word, so rewording a message breaks these tests. Most tests walk a table of cases, and
 * SCOPED_TRACE names the row that failed.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/json/json.hpp"

using platform::json::Json;
using platform::json::JsonError;
namespace json = platform::json;

// Only JSON whitespace may follow the value, so a second object or a stray letter is refused even
// though the text before it is complete. Empty text and an unclosed brace must end in the same
// JsonError, so a caller has one type to catch.
TEST(Json, StrictReaderRefusesTrailingTextAndRepeatedTopLevelMembers) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"result":"Headers","a":"1"})", true},
      {"{\"a\":\"1\"}\n\r\t ", true},
      {R"({"a":"1"} {"a":"1"})", false},
      {R"({"a":"1"}x)", false},
      {R"({"a":"1","a":"1"})", false},
      {R"({"a":{"b":1,"b":2}})", true},  // nested members are the caller's business
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.reads) {
      EXPECT_NO_THROW(json::parse_strict(c.text));
    } else {
      EXPECT_THROW(json::parse_strict(c.text), JsonError);
    }
  }
  // The table already requires a throw for a repeated name; this input pins the wording, with the
  // member's name between backquotes.
  try {
    json::parse_strict(R"({"message":"x","message":"y"})");
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "duplicate field `message`");
  }
}

// Names are compared within one object, never across objects: "b" may appear in two siblings, and
// "a" inside "a" inside "a" is fine. The refused rows put the repeat in a nested object, in an
// object inside an array, and at the root. The last row has no repeat and fails on its trailing
// text, so this reader keeps that rule of parse_strict too.
TEST(Json, UniqueReaderRefusesRepeatedMembersAtAnyDepth) {
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"a":{"b":1,"c":2},"d":[{"b":1},{"b":2}]})", true},  // one name in sibling objects
      {R"({"a":{"a":{"a":1}}})", true},                        // one name at each depth
      {R"({"a":{"b":1,"b":2}})", false},
      {R"({"a":[{"x":{"y":1,"y":1}}]})", false},
      {R"({"a":1,"a":1})", false},
      {R"({"a":{"b":1},"c":{"b":1}} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.reads) {
      EXPECT_NO_THROW(json::parse_strict_unique(c.text));
    } else {
      EXPECT_THROW(json::parse_strict_unique(c.text), JsonError);
    }
  }
}

// The members are inserted out of order to show that the writer sorts them, in nested objects as
// well: {"b","a"} comes out as "a","b". Byte order puts "Z" (0x5A) before "adi_pb" (0x61). It also
// needs unsigned bytes, since 0xC3 read as a signed char would be negative and sort first.
TEST(Json, CompactWriterSortsMembersByByteOrder) {
  Json value = Json::object();
  value["sim"] = "s";
  value["identifier"] = "i";
  value["\xC3\xA9"] = "e";  // U+00E9 sorts after every ASCII name
  value["adi_pb"] = "a";
  value["Z"] = Json::object({{"b", 1}, {"a", true}});
  EXPECT_EQ(json::to_sorted_compact(value),
            "{\"Z\":{\"a\":true,\"b\":1},\"adi_pb\":\"a\",\"identifier\":\"i\",\"sim\":\"s\",\"\xC3\xA9\":\"e\"}");
  // A lone 0xFF byte is not valid UTF-8, so there is no correct output for it. The failure must
  // surface as JsonError, like those of the readers.
  EXPECT_THROW(json::to_sorted_compact(Json("\xFF")), JsonError);
}

TEST(Json, RequiredStringNamesWhatIsWrong) {
  const Json object = json::parse_strict(R"({"s":"text","n":5})");
  EXPECT_EQ(json::required_string(object, "s"), "text");
  const struct {
    // The Json::array() temporary bound to this reference lives as long as the table, because
    // braced aggregate initialization extends its lifetime. Building the rows through a
    // constructor would leave it dangling.
    const Json& value;
    const char* name;
    const char* error;
  } cases[] = {
      {object, "missing", "missing field `missing`"},
      {object, "n", "invalid type: number for field `n`, expected a string"},
      {Json::array(), "s", "invalid type: array, expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      json::required_string(c.value, c.name);
      ADD_FAILURE();
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(Json, RecordReaderChecksOnlyTheRecordsItIsTold) {
  json::RecordRules rules;
  // A path holds the member names that lead to an object, so the root has an empty one and
  // {"map":{"k":{...}}} reaches the inner object with two names. Answering true for lengths 0 and
  // 2 checks the root and the entries of "map" but lets "map" itself repeat a key.
  rules.unique_members = [](std::span<const std::string> path) { return path.empty() || path.size() == 2; };
  std::vector<std::string> completed;
  // Each finished record is written as its path between slashes: the root gives "/" and the path
  // m, k gives "/m/k/".
  rules.completed = [&](std::span<const std::string> path, const Json&) {
    std::string text = "/";
    for (const auto& name : path) text += name + "/";
    completed.push_back(text);
  };
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"map":{"k":{"v":1},"k":{"v":2}}})", true},  // the map at depth one is no checked record
      {R"({"map":{"k":{"v":1,"v":2}}})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"list":[{"v":1,"v":2}]})", true},  // objects inside arrays are no records
      {R"({"map":{"k":{"v":1}}} 1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.reads) {
      EXPECT_NO_THROW(json::parse_strict_records(c.text, rules));
    } else {
      EXPECT_THROW(json::parse_strict_records(c.text, rules), JsonError);
    }
  }
  // The loop above ran with the same rules and so filled this list too; it has to be emptied
  // before the order is checked.
  completed.clear();
  const Json later = json::parse_strict_records(R"({"m":{"k":{"v":1},"k":{"v":2}},"l":[{}]})", rules);
  // Where a repeat is allowed, the later member replaces the earlier one, so "v" is 2. Both "k"
  // objects are still reported, inner records come before the one that holds them, and the root
  // comes last. "/m/" is reported although its members are not checked for repeats, while the
  // object inside the list "l" is not reported at all.
  EXPECT_EQ(later["m"]["k"]["v"], 2);
  EXPECT_EQ(completed, (std::vector<std::string>{"/m/k/", "/m/k/", "/m/", "/"}));
}

// nlohmann alone stops at a NUL byte and skips a byte-order mark, so each of these would
// read as the object before it.
TEST(Json, EveryStrictReaderRefusesANulByteAndAByteOrderMark) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a NUL, because the literal's length goes with it. As plain
  // C strings these texts would be cut at the NUL, and some would turn into valid JSON.
  const std::string cases[] = {
      "{\"a\":1}\0junk"s,
      "{\"a\":1}\0"s,
      "{\"a\":1}\n\0{\"b\":2}"s,
      "{\"a\":\"x\0y\"}"s,
      "\xEF\xBB\xBF{\"a\":1}"s,
  };
  // std::function gives the readers one signature, so each text can be put to each of them. The
  // lambda supplies empty rules, which shows that the refusal does not depend on a callback.
  const std::function<Json(std::string_view)> readers[] = {
      json::parse_strict,
      json::parse_strict_unique,
      [](std::string_view text) { return json::parse_strict_records(text, {}); },
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    for (const auto& read : readers) EXPECT_THROW(read(text), JsonError);
  }
  // A byte-order mark's bytes inside a string are its own character, not a mark.
  EXPECT_EQ(json::parse_strict("{\"a\":\"\xEF\xBB\xBF\"}")["a"], "\xEF\xBB\xBF");
}

TEST(Json, MemberGettersReadTheirTypeStrictlyAndNameTheField) {
  // The record holds one member for each edge: "big" is 2^64 - 1, the largest value
  // required_unsigned can return, and "-0" has a minus sign but still reads as 0. An absent member
  // gives nullptr from the optional getters, whereas "nil" is present and is refused as the wrong
  // type.
  const Json record = json::parse_strict(
      R"({"s":"text","b":true,"a":[1],"n":5,"zero":-0,"big":18446744073709551615,"neg":-1,"frac":1.5,"q":"7","nil":null})");
  EXPECT_EQ(json::required_bool(record, "b"), true);
  EXPECT_EQ(json::required_array(record, "a"), Json::array({1}));
  EXPECT_EQ(*json::optional_string(record, "s"), "text");
  EXPECT_EQ(json::optional_string(record, "absent"), nullptr);
  EXPECT_EQ(json::optional_member(record, "absent"), nullptr);
  EXPECT_EQ(json::required_unsigned(record, "n"), 5u);
  EXPECT_EQ(json::required_unsigned(record, "zero"), 0u);
  EXPECT_EQ(json::required_unsigned(record, "big"), UINT64_MAX);
  // The limit is inclusive: 5 passes with a maximum of 5, and the table below refuses the same
  // member with a maximum of 4.
  EXPECT_EQ(json::required_unsigned(record, "n", 5), 5u);
  EXPECT_EQ(json::expect_array(record.at("a")), Json::array({1}));
  EXPECT_EQ(json::string_value(record.at("s"), "s"), "text");
  EXPECT_EQ(json::bool_value(record.at("b"), "b"), true);

  // Each read is a lambda that runs later, inside the loop's try block. Strings are not converted,
  // so "7" is no integer, and neither are -1 and 1.5. The expected range in the message follows
  // the limit passed in, and a caller's own template has {name} and {max} filled in, giving "field
  // `n` above 4".
  const struct {
    std::function<void()> read;
    const char* error;
  } cases[] = {
      {[&] { json::required_bool(record, "s"); }, "invalid type: string for field `s`, expected a boolean"},
      {[&] { json::required_bool(record, "absent"); }, "missing field `absent`"},
      {[&] { json::required_array(record, "nil"); }, "invalid type: null for field `nil`, expected an array"},
      {[&] { json::optional_string(record, "nil"); }, "invalid type: null for field `nil`, expected a string"},
      {[&] { json::required_member(Json::array(), "s"); }, "invalid type: array, expected an object"},
      {[&] { json::expect_object(Json(1), "a release"); }, "invalid type: number, expected a release"},
      {[&] { json::expect_array(record); }, "invalid type: object, expected an array"},
      {[&] { json::expect_array(record.at("s"), "a list of numbers"); }, "invalid type: string, expected a list of numbers"},
      {[&] { json::string_value(record.at("nil"), "nil"); }, "invalid type: null for field `nil`, expected a string"},
      {[&] { json::bool_value(record.at("q"), "q"); }, "invalid type: string for field `q`, expected a boolean"},
      {[&] { json::required_unsigned(record, "neg"); },
       "invalid type: number for field `neg`, expected an integer from 0 to 18446744073709551615"},
      {[&] { json::required_unsigned(record, "frac", 9); }, "invalid type: number for field `frac`, expected an integer from 0 to 9"},
      {[&] { json::required_unsigned(record, "q", 9); }, "invalid type: string for field `q`, expected an integer from 0 to 9"},
      {[&] { json::required_unsigned(record, "n", 4, "field `{name}` above {max}"); }, "field `n` above 4"},
      {[&] { json::required_unsigned(record, "absent"); }, "missing field `absent`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      c.read();
      // Reached only when the read did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE();
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}
