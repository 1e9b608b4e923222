/*
 * Pins the user-visible texts of CodeSignError, its debug form and the numbers of its first and
 * last kind. Each error is built through a named factory function, then its kind and text are
 * compared with literals, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include "sealwright/error.hpp"

using sealwright::CodeSignError;
using Kind = sealwright::CodeSignError::Kind;

TEST(CodeSignError, DisplayTexts) {
  // The escape ends at "i", which is not a hex digit, so exactly one stray byte 0xff lands in the
  // path. The expected texts show it as ef bf bd, the UTF-8 form of the replacement character
  // U+FFFD, so messages stay valid UTF-8 even when the path is not.
  const std::string bad_path = "/tmp/b\xffin";  // invalid UTF-8
  struct Case {
    CodeSignError error;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {CodeSignError::io(bad_path, std::make_error_code(std::errc::no_such_file_or_directory)), Kind::Io,
       "I/O error for /tmp/b\xef\xbf\xbdin: No such file or directory"},
      {CodeSignError::plist("unexpected end (line 3)"), Kind::Plist, "plist error: unexpected end (line 3)"},
      {CodeSignError::missing_info_plist("/a/Info.plist"), Kind::MissingInfoPlist,
       "bundle is missing Info.plist: /a/Info.plist"},
      {CodeSignError::missing_info_string("CFBundleIdentifier"), Kind::MissingInfoString,
       "Info.plist is missing string key CFBundleIdentifier"},
      {CodeSignError::invalid_bundle_path(bad_path), Kind::InvalidBundlePath,
       "invalid UTF-8 path inside bundle: /tmp/b\xef\xbf\xbdin"},
      {CodeSignError::argument("x"), Kind::Argument, "argument error: x"},
      {CodeSignError::macho(bad_path, "truncated"), Kind::MachO, "Mach-O error in /tmp/b\xef\xbf\xbdin: truncated"},
      {CodeSignError::macho_in_memory("bad"), Kind::MachO, "Mach-O error in <memory>: bad"},
      {CodeSignError::needs_code_signature_allocation(bad_path, 16384), Kind::NeedsCodeSignatureAllocation,
       "Mach-O in /tmp/b\xef\xbf\xbdin has no safe header padding for a new LC_CODE_SIGNATURE load command; "
       "requested signature reservation is 16384 bytes"},
      {CodeSignError::unsupported_entitlement("$.level"), Kind::UnsupportedEntitlement,
       "unsupported entitlement value for key $.level"},
      {CodeSignError::cms("boom"), Kind::Cms, "CMS signing error: boom"},
      {CodeSignError::provisioning_profile("bad"), Kind::ProvisioningProfile, "provisioning profile error: bad"},
      {CodeSignError::signature_too_large(20000, 16384), Kind::SignatureTooLarge,
       "CMS signature blob is 20000 bytes, exceeding the 16384 byte reservation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // what() is compared with a std::string, so the contents are compared and not the pointers.
    EXPECT_EQ(c.error.what(), c.text);
  }
  // The table above names twelve kinds, which fit the numbers 0 to 11. Adding, removing or moving
  // a kind can shift these values, and code that relies on the numbers would notice.
  EXPECT_EQ(static_cast<int>(Kind::Io), 0);
  EXPECT_EQ(static_cast<int>(Kind::SignatureTooLarge), 11);
}

TEST(CodeSignError, DebugNamesKindAndFields) {
  // The two numbers differ so that swapped fields would show. Errors with several fields print
  // them by name in braces, while those with a single string print it in parentheses; quotes
  // inside a string come out escaped.
  EXPECT_EQ(CodeSignError::signature_too_large(9, 8).debug(), "SignatureTooLarge { actual: 9, reserved: 8 }");
  EXPECT_EQ(CodeSignError::needs_code_signature_allocation("/a \"b\"", 4).debug(),
            "NeedsCodeSignatureAllocation { path: \"/a \\\"b\\\"\", signature_len: 4 }");
  EXPECT_EQ(CodeSignError::macho_in_memory("m").debug(), "MachO { path: \"<memory>\", message: \"m\" }");
  EXPECT_EQ(CodeSignError::missing_info_string("CFBundleExecutable").debug(),
            "MissingInfoString(\"CFBundleExecutable\")");
  EXPECT_EQ(CodeSignError::missing_info_plist("/x").debug(), "MissingInfoPlist(\"/x\")");
}
