/*
 * Turns an entitlements dictionary into the two blobs embedded in a signature, XML and DER, and
 * into exec-segment flag bits. The XML form comes from the property-list writer, while the DER
 * form is built by two mutually recursive functions that carry a path such as "$.key" down to each
 * value so that a failure can name it. The flags are computed separately, from top-level keys
 * alone.
 */
#include "sealwright/entitlements.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/crypto/der.hpp"
#include "sealwright/error.hpp"
#include "sealwright/signature.hpp"

namespace sealwright {

namespace der = platform::crypto::der;
namespace plist = platform::plist;

namespace {

constexpr std::uint8_t der_dict_body_tag = 0x70;   // [APPLICATION 16] constructed
constexpr std::uint8_t der_dict_pairs_tag = 0xb0;  // [CONTEXT 16] constructed

Bytes encode_value(const plist::Value& value, const std::string& path);

// Each pair is SEQUENCE { UTF8String key, value }; the pairs are sorted by the keys' bytes.
Bytes encode_pairs(const plist::Dictionary& dict, const std::string& parent) {
  std::vector<std::pair<std::string_view, Bytes>> pairs;
  pairs.reserve(dict.size());
  for (const auto& [key, value] : dict) {
    // Values are encoded before the pairs are sorted, so an error names the first unsupported
    // value in the dictionary's own order.
    Bytes encoded_value = encode_value(value, parent + "." + key);
    pairs.emplace_back(key, der::sequence({der::utf8_string(key), encoded_value}));
  }
  // Comparing as unsigned bytes; a prefix sorts first.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](char x, char y) {
                                          // Where char is signed, a UTF-8 byte such as 0xc3 would
                                          // compare as negative and sort before the ASCII letters.
                                          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                        });
  });
  Bytes out;
  for (const auto& [key, pair] : pairs) out.insert(out.end(), pair.begin(), pair.end());
  return out;
}

Bytes encode_value(const plist::Value& value, const std::string& path) {
  switch (value.kind()) {
    case plist::Kind::Boolean:
      return der::boolean(*value.as_bool());
    case plist::Kind::Integer: {
      auto v = value.as_unsigned();
      // Leaving the switch leads to the throw at the end, as for the kinds that have no case of
      // their own.
      if (!v) break;  // negative
      return der::unsigned_integer(*v);
    }
    case plist::Kind::String:
      return der::utf8_string(*value.as_string());
    case plist::Kind::Array: {
      Bytes content;
      const auto& items = *value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The second item of the array under "groups" gets the path "$.groups[1]". Array order is
        // kept; only dictionary pairs are sorted.
        Bytes item = encode_value(items[i], path + "[" + std::to_string(i) + "]");
        content.insert(content.end(), item.begin(), item.end());
      }
      return der::element(der::tag::sequence, content);
    }
    case plist::Kind::Dictionary:
      // A nested dictionary is tagged as a SET; the application and context tags are used for the
      // outermost one alone.
      return der::element(der::tag::set, encode_pairs(*value.as_dict(), path));
    default:
      break;
  }
  throw CodeSignError::unsupported_entitlement(path);
}

}  // namespace

Bytes entitlements_xml(const plist::Dictionary& entitlements) {
  const std::string xml = with_plist_errors([&] { return plist::to_xml(plist::Value(entitlements)); });
  return Bytes(xml.begin(), xml.end());
}

Bytes xml_entitlements_blob(const plist::Dictionary& entitlements) {
  return make_blob(magic::xml_entitlements, entitlements_xml(entitlements));
}

Bytes der_entitlements_blob(const plist::Dictionary& entitlements) {
  try {
    const Bytes pairs = encode_pairs(entitlements, "$");
    // The body is the integer 1 followed by the tagged pairs. An empty dictionary gives 70 05 02
    // 01 01 b0 00: three bytes for the integer and two for the empty pairs element.
    const Bytes body = der::constructed(der_dict_body_tag, {der::integer(1), der::element(der_dict_pairs_tag, pairs)});
    return make_blob(magic::der_entitlements, body);
  } catch (const der::DerError& e) {
    // Only an element beyond DER's length limit gets here.
    throw CodeSignError::unsupported_entitlement("$");
  }
}

std::uint64_t exec_segment_flags(const plist::Dictionary& entitlements, bool is_main_executable) {
  static constexpr std::pair<std::string_view, std::uint64_t> bits[] = {
      {"get-task-allow", exec_seg::allow_unsigned},
      {"run-unsigned-code", exec_seg::allow_unsigned},
      {"com.apple.private.cs.debugger", exec_seg::debugger},
      {"dynamic-codesigning", exec_seg::jit},
      {"com.apple.private.skip-library-validation", exec_seg::skip_library_validation},
      {"com.apple.private.amfi.can-load-cdhash", exec_seg::can_load_cdhash},
      {"com.apple.private.amfi.can-execute-cdhash", exec_seg::can_exec_cdhash},
  };
  std::uint64_t flags = is_main_executable ? exec_seg::main_binary : 0;
  for (const auto& [key, value] : entitlements) {
    const bool* b = value.as_bool();
    // Only a boolean true counts; a string "true" or an integer 1 sets nothing.
    if (!b || !*b) continue;
    for (const auto& [name, bit] : bits) {
      // OR lets two names share one bit: a main executable with get-task-allow gets 0x1 | 0x10 =
      // 0x11, and adding run-unsigned-code leaves it at 0x11.
      if (key == name) flags |= bit;
    }
  }
  return flags;
}

}  // namespace sealwright
