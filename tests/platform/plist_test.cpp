/*
 * Exercises the property list code from both ends: values are written as XML or binary and read
 * back, and damaged or contradictory input must end in ParseError. One sample value holding the
 * various kinds feeds the round trips, the truncation cases, the random damage and the exchange
 * with plistutil. RawPlist assembles binary lists byte by byte, so that a single field can be made
 * wrong. The last tests cover typed lookup in a dictionary and the errors it reports.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "platform/plist/record.hpp"
#include "platform/plist/value.hpp"

namespace plist = platform::plist;
using plist::Array;
using plist::Bytes;
using plist::Dictionary;
using plist::ParseError;
using plist::Value;

namespace platform::plist {
// Failure messages show values in full.
void PrintTo(const Value& v, std::ostream* os) { *os << render(v, {.data_as_length = false}); }
}  // namespace platform::plist

namespace {

// The writer's output is compared with this byte for byte, so it has to match the header that
// to_xml writes, line breaks included.
const std::string xml_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The result ends after the closing plist tag and a line break, so a test can append text to it to
// get content after the document.
std::string wrap(const std::string& body) { return xml_head + body + "\n</plist>\n"; }

// A value with every kind, nesting, non-ASCII text, long containers (counts above 14 need
// an extra count integer in binary) and integers at the edges of each width.
Value sample() {
  // 7 is odd, so i * 7 cut to a byte takes all 256 values before repeating; i = 37 gives 259,
  // stored as 3. The length of 300 is also too large for a one-byte count in the binary form.
  Bytes blob(300);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  Array many;
  for (int i = 0; i < 40; ++i) many.push_back(Value("item " + std::to_string(i)));
  // The Unicode text is split after \x9f because a hex escape takes in every hex digit that
  // follows, and the "e" would become part of it. Its last character lies outside the 16-bit
  // range, so the binary form's UTF-16 needs a surrogate pair for it.
  return Dictionary{
      {"Bool", true},
      {"False", false},
      {"Zero", 0},
      {"Byte", 255},
      {"Short", 65535},
      {"Word", std::int64_t{4294967296}},
      {"Negative", -1},
      {"Min", std::numeric_limits<std::int64_t>::min()},
      {"Max", std::numeric_limits<std::int64_t>::max()},
      {"Real", 1.5},
      {"NegReal", -0.25},
      {"Ascii", "Hello & <world>"},
      {"Unicode", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"Empty", ""},
      {"Data", blob},
      {"EmptyData", Bytes{}},
      {"Date", plist::Date{726109445}},  // 2024-01-02T01:04:05Z
      {"Array", many},
      {"EmptyArray", Array{}},
      {"EmptyDict", Dictionary{}},
      {"Nested", Dictionary{{"Inner", Array{Value(1), Value("two"), Value(Dictionary{{"Deep", "yes"}})}}}},
      {"Uid", plist::Uid{12345}},
  };
}

// The length comes from the view, so a std::string with NUL bytes in it is copied whole.
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(PlistValue, IntegersKeepSignednessApartAndDictionariesKeepOrder) {
  // Both numbers have the same 64 bits, so comparing the raw bits would wrongly call them equal. A
  // number that both forms can hold, such as 5, is equal either way.
  EXPECT_NE(Value(-1), Value(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(std::uint64_t{5}).as_signed(), 5);
  EXPECT_EQ(Value(-1).as_unsigned(), std::nullopt);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_signed(), std::nullopt);

  Dictionary d{{"b", 1}, {"a", 2}};
  d["c"] = "x";
  // Setting an existing key replaces its value and keeps its place, so "b" stays first. insert, in
  // contrast, refuses an existing key and changes nothing: "a" is still 2 at the end.
  d.set("b", 3);
  EXPECT_FALSE(d.insert("a", 9));
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(d.get_signed("b"), 3);
  // Asking for the wrong kind gives null here, the same as a missing key. KeyReader, tested
  // further down, tells the two apart.
  EXPECT_EQ(d.get_string("b"), nullptr);
  EXPECT_EQ(Value(d).kind_name(), "Dictionary");
  EXPECT_EQ((Dictionary{{"a", 2}, {"b", 3}, {"c", "x"}}), d);  // order does not matter for equality
}

TEST(PlistXml, ReadsEveryKind) {
  // The input gathers forms that a simpler reader gets wrong: entities and a character reference,
  // CDATA, a string of spaces only, base64 broken over indented lines, an empty key element, and
  // whitespace after the closing tag.
  const std::string text = xml_head +
                           "<!-- a comment -->\n<dict>\n"
                           "\t<key>S</key><string>a &amp; b &lt;c&gt; &#x20AC;</string>\n"
                           "\t<key>C</key><string><![CDATA[<raw>]]></string>\n"
                           "\t<key>W</key><string>  </string>\n"
                           "\t<key>U</key><integer>18446744073709551615</integer>\n"
                           "\t<key>N</key><integer>-9223372036854775808</integer>\n"
                           "\t<key>R</key><real>-1.25e2</real>\n"
                           "\t<key>D</key><data>\n\tAAEC\n\tAw==\n\t</data>\n"
                           "\t<key>Unpadded</key><data>AAE</data>\n"
                           "\t<key>T</key><date>2001-01-01T00:01:00Z</date>\n"
                           "\t<key/>"
                           "<array><true/><false/><dict/><array/></array>\n"
                           "</dict>\n</plist>\n  \n";
  const Value v = plist::parse_xml(text);
  // This refers into v, so v has to stay alive for the checks below.
  const Dictionary& d = *v.as_dict();
  EXPECT_EQ(*d.get_string("S"), "a & b <c> \xe2\x82\xac");
  EXPECT_EQ(*d.get_string("C"), "<raw>");
  EXPECT_EQ(*d.get_string("W"), "  ");
  EXPECT_EQ(d.get_unsigned("U"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d.get_signed("N"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*d.find("R")->as_real(), -125.0);
  EXPECT_EQ(*d.get_data("D"), (Bytes{0, 1, 2, 3}));
  // Three base64 digits carry 18 bits: two whole bytes and two spare bits, which are zero here.
  // Missing padding is accepted, while a single digit, with only 6 bits, is refused in the next
  // test.
  EXPECT_EQ(*d.get_data("Unpadded"), (Bytes{0, 1}));
  EXPECT_EQ(d.find("T")->as_date()->seconds, 60.0);
  EXPECT_EQ(*d.find(""), (Value(Array{true, false, Dictionary{}, Array{}})));
}

TEST(PlistXml, StrictnessCasesAreParseErrors) {
  // Each text is meant to have one fault in an otherwise ordinary document, so that its refusal
  // can be traced to that fault. The integer bounds are missed by exactly one: 2^64 and -2^63 - 1.
  // Whitespace after the closing tag is accepted by the test above, but text, an element or even a
  // comment there is not.
  const std::pair<const char*, std::string> cases[] = {
      {"malformed", wrap("<dict><key>a</key><string>x</dict>")},
      {"unclosed", xml_head + "<dict>"},
      {"not xml", "hello"},
      {"empty input", ""},
      {"duplicate key", wrap("<dict><key>a</key><true/><key>a</key><false/></dict>")},
      {"text after plist", wrap("<true/>") + "junk"},
      {"element after plist", wrap("<true/>") + "<plist><true/></plist>"},
      {"comment after plist", wrap("<true/>") + "<!-- x -->"},
      {"hex integer", wrap("<integer>0x10</integer>")},
      {"integer with plus", wrap("<integer>+5</integer>")},
      {"integer with space", wrap("<integer> 5</integer>")},
      {"empty integer", wrap("<integer></integer>")},
      {"minus only", wrap("<integer>-</integer>")},
      {"integer above uint64", wrap("<integer>18446744073709551616</integer>")},
      {"integer below int64", wrap("<integer>-9223372036854775809</integer>")},
      {"fraction integer", wrap("<integer>1.0</integer>")},
      {"unknown element", wrap("<foo/>")},
      {"unknown element in array", wrap("<array><true/><nil/></array>")},
      {"key without value", wrap("<dict><key>a</key></dict>")},
      {"value without key", wrap("<dict><string>a</string></dict>")},
      {"key outside dict", wrap("<key>a</key>")},
      {"text in dict", wrap("<dict>oops<key>a</key><true/></dict>")},
      {"element in string", wrap("<string>a<b/></string>")},
      {"content in true", wrap("<true>x</true>")},
      {"bad base64", wrap("<data>AA*A</data>")},
      {"base64 after padding", wrap("<data>AA==AA</data>")},
      {"single base64 digit", wrap("<data>A</data>")},
      {"bad real", wrap("<real>1.5x</real>")},
      {"bad date", wrap("<date>2024-01-02 03:04:05</date>")},
      {"impossible date", wrap("<date>2023-02-29T00:00:00Z</date>")},
      {"string that is not UTF-8", wrap("<string>a\xff</string>")},
      {"key that is not UTF-8", wrap("<dict><key>\xc3</key><true/></dict>")},
      {"overlong form in CDATA", wrap("<string><![CDATA[\xc0\xaf]]></string>")},
      {"reference to a surrogate", wrap("<string>&#xD800;</string>")},
      {"no plist wrapper", "<dict/>"},
      {"empty plist", wrap("")},
      {"two values", wrap("<true/><false/>")},
      {"too deep", wrap(std::string(600 * 7, ' ').replace(0, 600 * 7, [] {
                       // The blank string around this is replaced in full, so what gets wrapped is
                       // just 600 nested arrays. Their tags are balanced, which leaves the depth
                       // as the only reason to refuse them.
                       std::string s;
                       for (int i = 0; i < 600; ++i) s += "<array>";
                       for (int i = 0; i < 600; ++i) s += "</array>";
                       return s;
                     }()))},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    try {
      plist::parse_xml(text);
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      // The error must also carry some text. An exception of another type is not caught here and
      // fails the test.
      EXPECT_NE(std::string(e.what()), "");
    }
  }
}

TEST(PlistXml, WritesApplesLayout) {
  const Value v = Dictionary{{"Name", "a<b>&c"},
                             {"On", true},
                             {"List", Array{Value(1), Value(Dictionary{})}},
                             {"Blob", Bytes{1, 2, 3}},
                             {"Empty", Array{}}};
  // Each level adds one tab, but the base64 lines stand at the same depth as their data tag, not
  // one deeper. Empty containers become a single self-closing tag, and ">" is escaped although XML
  // would allow it bare in most text.
  EXPECT_EQ(plist::to_xml(v), xml_head +
                                  "<dict>\n"
                                  "\t<key>Name</key>\n"
                                  "\t<string>a&lt;b&gt;&amp;c</string>\n"
                                  "\t<key>On</key>\n"
                                  "\t<true/>\n"
                                  "\t<key>List</key>\n"
                                  "\t<array>\n"
                                  "\t\t<integer>1</integer>\n"
                                  "\t\t<dict/>\n"
                                  "\t</array>\n"
                                  "\t<key>Blob</key>\n"
                                  "\t<data>\n"
                                  "\tAQID\n"
                                  "\t</data>\n"
                                  "\t<key>Empty</key>\n"
                                  "\t<array/>\n"
                                  "</dict>\n"
                                  "</plist>\n");
  // Base64 lines are at most 68 characters.
  const std::string long_data = plist::to_xml(Value(Bytes(100, 0xff)));
  // 100 bytes of 0xff make 33 full groups of three, which is 132 slashes, and one byte left over,
  // written "/w==". That is 136 characters, exactly two lines of 68.
  EXPECT_EQ(long_data, xml_head + "<data>\n" + std::string(68, '/') + "\n" + std::string(64, '/') + "/w==\n</data>\n</plist>\n");
}

TEST(PlistXml, RoundTrips) {
  const Value v = sample();
  EXPECT_EQ(plist::parse_xml(plist::to_xml(v)), v);
  // Tested apart from the sample, which stays within the signed range.
  const Value big = Value(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(plist::parse_xml(plist::to_xml(big)), big);
  // XML readers turn a raw carriage return into a line feed; the writer keeps it as "&#13;"
  // (libplist itself loses it, so the oracle tests leave it out).
  const Value lines = Value("one\r\ntwo\rthree");
  EXPECT_EQ(plist::parse_xml(plist::to_xml(lines)), lines);
  // parse is given no format and has to recognise XML by itself; the binary test below does the
  // same with its own bytes.
  EXPECT_EQ(plist::parse(as_bytes(plist::to_xml(v))), v);
}

TEST(PlistBinary, RoundTrips) {
  const Value v = sample();
  const Bytes bin = plist::to_binary(v);
  // Checked first, because the next line takes eight bytes without looking at the size.
  ASSERT_GE(bin.size(), 8u);
  EXPECT_EQ(std::string(bin.begin(), bin.begin() + 8), "bplist00");
  EXPECT_EQ(plist::parse_binary(bin), v);
  EXPECT_EQ(plist::parse(bin), v);

  // Many objects: references wider than one byte; plus the unsigned 64-bit maximum.
  Array wide;
  // 70000 different integers are more objects than a two-byte reference can number (65536), so
  // this goes past that width too.
  for (int i = 0; i < 70000; ++i) wide.emplace_back(i);
  wide.emplace_back(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(plist::parse_binary(plist::to_binary(Value(wide))), Value(wide));
  // A root that is no container gives a list of one object with no references, the smallest layout
  // the writer makes.
  for (const Value& scalar : {Value(true), Value("x"), Value(Bytes{}), Value(-2.5)})
    EXPECT_EQ(plist::parse_binary(plist::to_binary(scalar)), scalar);
}

namespace {

// A bplist00 from raw objects: `refs` wide references and `offsets` wide offsets, with the
// trailer's fields given explicitly so tests can lie in them.
struct RawPlist {
  // An object is given as its raw bytes, marker included, and its position here is the number that
  // references use for it.
  std::vector<Bytes> objects;
  unsigned offset_size = 1;
  unsigned ref_size = 1;
  // Left empty, these take the true values in build(), so a test sets only the field it wants to
  // be wrong.
  std::optional<std::uint64_t> num_objects, top, table;
  // When not empty, this replaces the whole offset table, so it needs one entry for each object
  // the reader should find.
  std::vector<std::uint64_t> offsets_override;

  // Lays out the parts in file order: header, objects, offset table, trailer. The trailer is
  // always 32 bytes: six zeros, the two widths, then three numbers of 8 bytes.
  Bytes build() const {
    Bytes out = as_bytes("bplist00");
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
      // The offset is the size before the object is appended, so the first object is at 8, right
      // after the header.
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    if (!offsets_override.empty()) offsets = offsets_override;
    const std::uint64_t table_at = out.size();
    // Writes the most significant byte first, so put(0x012C, 2) gives 01 2C. The test for i < 8
    // also keeps the shift below 64 bits, beyond which C++ leaves it undefined.
    auto put = [&](std::uint64_t v, unsigned n) {
      // Widths beyond 8 bytes (hostile trailers) are padded with leading zeros.
      for (unsigned i = n; i-- > 0;) out.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
    };
    for (auto o : offsets) put(o, offset_size);
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offset_size));
    out.push_back(static_cast<std::uint8_t>(ref_size));
    put(num_objects.value_or(objects.size()), 8);
    put(top.value_or(0), 8);
    put(table.value_or(table_at), 8);
    return out;
  }
};

}  // namespace

TEST(PlistBinary, HostileInputsAreParseErrors) {
  const Bytes good = plist::to_binary(sample());
  std::vector<std::pair<std::string, Bytes>> cases;
  cases.push_back({"header only", as_bytes("bplist00")});
  // Cutting the end moves the last 32 bytes, where the trailer is looked for, onto other data. 41
  // is one more than header and trailer together (8 + 32), so a check of the minimum length alone
  // does not stop it.
  for (std::size_t cut : {good.size() - 1, good.size() - 16, good.size() / 2, std::size_t{41}})
    cases.push_back({"truncated to " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut)});

  // A list of the given objects, with `tweak` lying in its layout.
  auto raw = [](std::vector<Bytes> objects, std::function<void(RawPlist&)> tweak = {}) {
    RawPlist p;
    p.objects = std::move(objects);
    // The default tweak is an empty std::function, and calling one throws, so it is tested first.
    if (tweak) tweak(p);
    return p.build();
  };
  // The object 0x09 is the value true, and the whole list is 42 bytes long (8 + 1 + 1 + 32), so
  // offset 200 lies outside it. Offset 3 in the next case is inside the file but points into the
  // header.
  cases.push_back({"offset out of range", raw({{0x09}}, [](RawPlist& p) { p.offsets_override = {200}; })});
  cases.push_back({"offset into the header", raw({{0x09}}, [](RawPlist& p) { p.offsets_override = {3}; })});
  cases.push_back({"offset size 0", raw({{0x09}}, [](RawPlist& p) { p.offset_size = 0; })});
  cases.push_back({"offset size 9", raw({{0x09}}, [](RawPlist& p) { p.offset_size = 9; })});
  // An array is used because reading it needs a reference; a plain true has none.
  cases.push_back({"ref size 0", raw({{0xA1, 0x00}}, [](RawPlist& p) { p.ref_size = 0; })});
  cases.push_back({"no objects", raw({{0x09}}, [](RawPlist& p) { p.num_objects = 0; })});
  cases.push_back({"object count beyond table", raw({{0x09}}, [](RawPlist& p) { p.num_objects = 1u << 30; })});
  // Multiplying this count by the offset width, or adding it to a position, can wrap round to a
  // small number and pass a careless bounds check. The count of 2^30 above does not wrap and is
  // simply too large for the file.
  cases.push_back({"huge object count", raw({{0x09}}, [](RawPlist& p) { p.num_objects = ~0ull; })});
  cases.push_back({"top out of range", raw({{0x09}}, [](RawPlist& p) { p.top = 1; })});
  cases.push_back({"table in trailer", raw({{0x09}}, [](RawPlist& p) { p.table = 1000; })});
  cases.push_back({"table huge", raw({{0x09}}, [](RawPlist& p) { p.table = ~0ull; })});
  cases.push_back({"array referring to itself", raw({{0xA1, 0x00}})});
  // Object 0 is an array holding object 1, a dictionary whose key is object 2 ("k") and whose
  // value is object 0 again. The loop closes two steps away, so comparing an object only with its
  // direct parent would miss it.
  cases.push_back({"cycle through a dict", raw({{0xA1, 0x01}, {0xD1, 0x02, 0x00}, {0x51, 'k'}})});
  cases.push_back({"reference out of range", raw({{0xA1, 0x05}})});
  // The low digit F says that the count follows as an integer, here 2^63 - 1. Adding it to the
  // current position must not overflow; the array in the next case has 2^64 - 1, where multiplying
  // by the reference width would.
  cases.push_back({"huge data count", raw({{0x4F, 0x13, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}})});
  cases.push_back({"huge array count", raw({{0xAF, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}})});
  // The marker promises ten characters but two are there. The offset table and trailer supply
  // enough further bytes, so the limit has to be the start of the table and not the end of the
  // file.
  cases.push_back({"string past the table", raw({{0x5A, 'a', 'b'}})});
  cases.push_back({"bad count marker", raw({{0x4F, 0x23, 0x01}})});
  cases.push_back({"truncated integer", raw({{0x13, 0x01}})});
  // The upper eight bytes hold 1 and the lower eight hold 0, which is 2^64, one more than the
  // largest number a Value can keep.
  cases.push_back({"128-bit integer", raw({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})});
  cases.push_back({"unknown marker", raw({{0x70}})});
  cases.push_back({"null object", raw({{0x00}})});
  cases.push_back({"set", raw({{0xC0}})});
  cases.push_back({"non-string key", raw({{0xD1, 0x01, 0x01}, {0x09}})});
  // Both key references name object 1, so the repeat comes from sharing one string and not from
  // two equal strings.
  cases.push_back({"duplicate key", raw({{0xD2, 0x01, 0x01, 0x02, 0x02}, {0x51, 'k'}, {0x09}})});
  cases.push_back({"unpaired surrogate", raw({{0x61, 0xD8, 0x00}})});
  cases.push_back({"high byte in ASCII", raw({{0x51, 0xC3}})});
  {
    // 600 arrays each holding the next: deeper than the reader allows.
    RawPlist p;
    // 601 objects do not fit one-byte references, and the last offsets are near 1808 (8 + 600 *
    // 3), so both widths have to be two.
    p.ref_size = 2;
    p.offset_size = 2;
    // Object i is an array of one element that refers to object i + 1, high byte first: i = 299
    // refers to 300, written 01 2C. The true added after the loop ends the chain, so there is no
    // bad reference to refuse instead.
    for (int i = 0; i < 600; ++i) p.objects.push_back({0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
    p.objects.push_back({0x09});
    cases.push_back({"too deep", p.build()});
  }
  {
    // Each array holds the next twice: 2^60 leaves from a few hundred bytes.
    RawPlist p;
    // No cycle and only 60 levels, so neither of those checks is what stops it. A reader that
    // builds a shared object anew for each reference would not finish, so it has to give up with
    // ParseError. One-byte offsets still do, as the objects end at 189.
    for (int i = 0; i < 60; ++i) p.objects.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    p.objects.push_back({0x09});
    cases.push_back({"exponential sharing", p.build()});
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(plist::parse_binary(bytes), ParseError);
  }
  EXPECT_THROW(plist::parse(as_bytes("bplist01" + std::string(40, '\0'))), ParseError);
  // The builder itself makes readable lists.
  EXPECT_EQ(plist::parse_binary(raw({{0xA1, 0x01}, {0x09}})), Value(Array{true}));
}

namespace {

// plistutil (libplist) serves as an independent reader and writer.
class PlistUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs.
    if (std::system("command -v plistutil >/dev/null 2>&1") != 0) GTEST_SKIP() << "plistutil is not installed";
    // The process id and the clock keep test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("plist_test_" + std::to_string(::getpid()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped before creating it, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Converts `input` with plistutil to the given format ("xml" or "bin"), within 20 seconds.
  Bytes convert(const Bytes& input, const char* format) {
    const auto in = dir_ / "in", out = dir_ / "out";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // plistutil opens the file. A named stream would have to be closed by hand first.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    const std::string cmd = "timeout 20 plistutil -i '" + in.string() + "' -o '" + out.string() + "' -f " + format;
    // A timeout gives a non-zero status, so a hang shows up here as a failure. It is EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    // If plistutil wrote no file, this gives empty bytes, which the parsers refuse in turn.
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

  std::filesystem::path dir_;
};

// The sample keeps to the signed range: libplist 2.2 writes integers above INT64_MAX as
// negative numbers in XML (the round trips above cover them).
}  // namespace

TEST_F(PlistUtil, ReadsWhatWeWrite) {
  const Value v = sample();
  // Our binary goes in and XML written by libplist comes out, so a mistake that our own writer and
  // reader share would show here.
  const Bytes xml = convert(plist::to_binary(v), "xml");
  EXPECT_EQ(plist::parse_xml(std::string(xml.begin(), xml.end())), v);

  // libplist reads an XML uid as the dictionary it is written as, so this way leaves it out.
  Value no_uid = v;
  // Erased from a copy, so v keeps its uid.
  no_uid.as_dict()->erase("Uid");
  const Bytes bin = convert(as_bytes(plist::to_xml(no_uid)), "bin");
  EXPECT_EQ(plist::parse_binary(bin), no_uid);
  // A third pass has libplist read the binary it wrote itself, and parse has to recognise the XML
  // that comes back.
  EXPECT_EQ(plist::parse(convert(bin, "xml")), no_uid);
}

TEST(PlistRender, IndentsAndHidesDataByDefault) {
  const Value v = Dictionary{{"Key", Bytes{0xde, 0xad, 0xbe, 0xef}},
                             {"Name", "a \"b\"\n"},
                             {"List", Array{Value(1), Value(std::numeric_limits<std::uint64_t>::max())}},
                             {"Empty", Dictionary{}}};
  // Nesting is indented by two spaces, members keep their insertion order, and quotes and line
  // breaks in strings are escaped. An empty dictionary stays on one line, and no line break
  // follows the last brace.
  EXPECT_EQ(plist::render(v),
            "{\n"
            "  \"Key\": <4 bytes>,\n"
            "  \"Name\": \"a \\\"b\\\"\\n\",\n"
            "  \"List\": [\n"
            "    1,\n"
            "    18446744073709551615\n"
            "  ],\n"
            "  \"Empty\": {}\n"
            "}");
  // With the option off, data is shown as hex digits. The PrintTo above relies on this so that two
  // blobs of equal length can be told apart in a failure message.
  EXPECT_EQ(plist::render(Value(Bytes{0xde, 0xad}), {.data_as_length = false}), "<dead>");
}

// Random damage to valid input: the readers either read something or throw ParseError, and
// never touch memory outside the input (run under the sanitizers to see that).
TEST(PlistReaders, SurviveRandomDamage) {
  // The seed is fixed, so a failing round can be run again with the same standard library and the
  // round number in the message.
  std::mt19937 rng(20240102);
  // Gives an index from 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest size.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const Bytes bin = plist::to_binary(sample());
  const std::string xml = plist::to_xml(sample());
  // Markup characters and letters from the tag names make it likelier that an edit yields almost
  // valid XML, which gets further into the reader than random bytes would.
  const std::string xml_alphabet = "<>/&;=\"!?[]- \nakeydtrungi0";
  for (int round = 0; round < 3000; ++round) {
    // Each round starts from fresh copies, so damage does not pile up until the input is refused
    // at once.
    Bytes b = bin;
    std::string x = xml;
    for (std::size_t edits = 1 + pick(4); edits-- > 0;) {
      // Half the edits hit the trailer and offset table, where the structure lives.
      const std::size_t at = pick(2) ? b.size() - 1 - pick(std::min<std::size_t>(b.size(), 64)) : pick(b.size());
      b[at] = static_cast<std::uint8_t>(pick(256));
      x[pick(x.size())] = xml_alphabet[pick(xml_alphabet.size())];
    }
    if (round % 10 == 0) {
      // Every tenth round also cuts both inputs, to a length from 0 up to one less than the full
      // size.
      b.resize(pick(b.size()));
      x.resize(pick(x.size()));
    }
    for (auto& input : {b, Bytes(x.begin(), x.end())}) {
      try {
        // The result is ignored because an edit can leave a valid list, or even put back the byte
        // that was there.
        plist::parse(input);
      } catch (const ParseError&) {
      } catch (const std::exception& e) {
        // Errors such as an allocation failure from a damaged count land here: refusing the input
        // is right, but only as ParseError.
        ADD_FAILURE() << "round " << round << ": " << e.what();
      }
    }
  }
}

TEST(PlistDictionary, ParseDictionaryTakesEitherFormatAndRefusesOtherRoots) {
  const Dictionary dict{{"Request", "QueryType"}, {"Count", 3}};
  EXPECT_EQ(plist::parse_dictionary(as_bytes(plist::to_xml(dict))), dict);
  EXPECT_EQ(plist::parse_dictionary(plist::to_binary(dict)), dict);
  struct Case {
    Bytes input;
    const char* message;
  };
  // Both inputs are valid lists, one in each format, so the refusal comes from the root's kind
  // alone, and the message names the kind that was found.
  for (const Case& c : {Case{as_bytes(wrap("<array/>")), "property list root is Array, expected Dictionary"},
                        Case{plist::to_binary(Value("text")), "property list root is String, expected Dictionary"}}) {
    SCOPED_TRACE(c.message);
    try {
      plist::parse_dictionary(c.input);
      ADD_FAILURE() << "parsed";
    } catch (const ParseError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(plist::parse_dictionary(as_bytes("not a plist")), ParseError);
}

TEST(PlistKeyReader, RequiredKeysNameTheKeyByDefault) {
  const Dictionary dict{{"Name", "iPhone"},     {"Port", 62078},          {"Negative", -1},
                        {"Huge", UINT64_MAX},   {"Paired", true},         {"Blob", Bytes{1, 2}},
                        {"Info", Dictionary{{"k", 1}}}, {"List", Array{Value(1)}}};
  // The reader gets no refusal function here, so its own KeyError messages apply.
  const plist::KeyReader read(dict);
  EXPECT_EQ(read.string("Name"), "iPhone");
  EXPECT_EQ(read.signed_integer("Port"), 62078);
  EXPECT_EQ(read.unsigned_integer("Huge"), UINT64_MAX);
  EXPECT_TRUE(read.boolean("Paired"));
  EXPECT_EQ(read.data("Blob"), (Bytes{1, 2}));
  // A nested dictionary gets its own reader, which looks up keys inside it and not in the outer
  // one.
  EXPECT_EQ(plist::KeyReader(read.dictionary("Info")).signed_integer("k"), 1);
  EXPECT_EQ(read.array("List").size(), 1u);

  struct Case {
    std::function<void()> lookup;
    const char* key;
    const char* message;
  };
  // Three faults are told apart: the key is missing, the value has another kind, or an Integer
  // does not fit. Port is 62078, so a limit of 62077 refuses it by one. A Boolean is not taken as
  // an integer, and an optional lookup forgives a missing key but not a wrong kind.
  const Case cases[] = {
      {[&] { read.string("Missing"); }, "Missing", "key \"Missing\" is missing"},
      {[&] { read.string("Port"); }, "Port", "key \"Port\" is Integer, expected String"},
      {[&] { read.boolean("Name"); }, "Name", "key \"Name\" is String, expected Boolean"},
      {[&] { read.data("Info"); }, "Info", "key \"Info\" is Dictionary, expected Data"},
      {[&] { read.dictionary("List"); }, "List", "key \"List\" is Array, expected Dictionary"},
      {[&] { read.array("Blob"); }, "Blob", "key \"Blob\" is Data, expected Array"},
      {[&] { read.signed_integer("Huge"); }, "Huge", "key \"Huge\" is an Integer out of range"},
      {[&] { read.unsigned_integer("Negative"); }, "Negative", "key \"Negative\" is an Integer out of range"},
      {[&] { read.unsigned_integer("Paired"); }, "Paired", "key \"Paired\" is Boolean, expected Integer"},
      {[&] { read.unsigned_integer("Port", 62077); }, "Port", "key \"Port\" is an Integer out of range"},
      {[&] { read.optional_data("Name"); }, "Name", "key \"Name\" is String, expected Data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.lookup();
      ADD_FAILURE() << "found";
    } catch (const plist::KeyError& e) {
      // The key is also kept apart from the text, so a caller can use it without parsing the
      // message.
      EXPECT_EQ(e.key(), c.key);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(read.optional_data("Absent"), nullptr);
  EXPECT_EQ(*read.optional_string("Name"), "iPhone");
}

// A reader's own words: the refusal is told what went wrong, where, and with what.
TEST(PlistKeyReader, HandsEachFaultToTheCallersRefusal) {
  // A type of the test's own: catching it shows that the caller's refusal ran and that its
  // exception came through the reader unchanged.
  struct Told : std::runtime_error {
    plist::KeyFault fault;
    explicit Told(const plist::KeyFault& f) : std::runtime_error("told"), fault(f) {}
  };
  const Dictionary dict{{"Id", UINT64_MAX}, {"Name", "x"}};
  const plist::KeyReader read(dict, [](const plist::KeyFault& f) { throw Told(f); });
  using Why = plist::KeyFault::Why;
  using plist::Want;
  // Want records which getter asked, and "found" is null only when the key is missing. A number
  // outside the asked range is BadValue, both for the signed form and above an explicit limit.
  // value() accepts any kind, so it asks for Want::Any.
  const struct {
    std::function<void()> read;
    Why why;
    Want wanted;
    const char* key;
    bool found;
  } cases[] = {
      {[&] { read.signed_integer("Id"); }, Why::BadValue, Want::SignedInteger, "Id", true},
      {[&] { read.unsigned_integer("Id", UINT32_MAX); }, Why::BadValue, Want::UnsignedInteger, "Id", true},
      {[&] { read.boolean("Absent"); }, Why::Missing, Want::Boolean, "Absent", false},
      {[&] { read.date("Name"); }, Why::WrongKind, Want::Date, "Name", true},
      {[&] { read.value("Absent"); }, Why::Missing, Want::Any, "Absent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    try {
      c.read();
      ADD_FAILURE() << "read";
    } catch (const Told& t) {
      EXPECT_EQ(t.fault.why, c.why);
      EXPECT_EQ(t.fault.wanted, c.wanted);
      EXPECT_EQ(t.fault.key, c.key);
      EXPECT_EQ(t.fault.found != nullptr, c.found);
      // The address is that of the caller's dictionary, not of a copy, so the dictionary has to
      // outlive its reader.
      EXPECT_EQ(t.fault.record, &dict);
    }
  }
  // A value on its own carries no record.
  try {
    // read_string takes a bare value, so the fault has neither a dictionary nor a key to name, and
    // the refusal has to cope with both being empty.
    plist::read_string(Value(1), {[](const plist::KeyFault& f) { throw Told(f); }});
    ADD_FAILURE() << "read";
  } catch (const Told& t) {
    EXPECT_EQ(t.fault.record, nullptr);
    EXPECT_EQ(t.fault.key, "");
  }
  // A refusal that forgets to throw still stops the read.
  EXPECT_THROW(plist::KeyReader(dict, [](const plist::KeyFault&) {}).string("Absent"), ParseError);
}
