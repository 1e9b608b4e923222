#pragma once
// The remembered Apple ID password in the desktop keychain (service "Corvane", one
// entry per Apple ID), and the random password that protects the PKCS#12 copy of the
// signing certificate handed over to Halvex.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/secret.hpp"

namespace corvane::signing {

inline constexpr std::string_view KEYCHAIN_SERVICE = "Corvane";

// The log target of the whole install (sign_and_install.hpp), whose keychain warnings
// below go there too.
inline constexpr std::string_view kSigningLogTarget = "corvane::signing";

// The Apple ID as the sign-in and the keychain get it: the typed setting without the
// white space at either end (a pasted address often brings a no-break space or a line
// break along). The window makes it where it hands the setting on; all that follows (the
// sign-in job, the signed-in account, the keychain entry) carries this form unchanged, so
// what a sign-in stored is what the next start reads and what Sign out removes. The
// settings file keeps what was typed.
std::string_view sign_in_apple_id(std::string_view typed);

// The entries below are named by the Apple ID exactly as given: pass sign_in_apple_id's.

// The stored password, or none when there is none or the keychain cannot be reached.
// Blocks on the session bus; never fails and logs nothing.
std::optional<platform::crypto::SecretString> keychain_read_password(std::string_view apple_id);

// Stores the password (replacing an older one), or deletes the entry when there is none.
// Blocks on the session bus; never fails: a failure, a missing entry to delete included,
// is a warning "system keychain: {}" on the log.
void keychain_store_password(std::string_view apple_id, std::optional<std::string_view> password);

// 57 characters, none of I, O, l, 0 or 1.
inline constexpr std::string_view RANDOM_PASSWORD_ALPHABET =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// `length` characters drawn independently and without bias from the alphabet, each
// from 64 bits of the operating system's secure random source. Throws when that source
// fails: nothing weaker stands in for it.
std::string random_password(std::size_t length);
// The same over another source of 64-bit draws.
std::string random_password(std::size_t length, const std::function<std::uint64_t()>& draw);

}  // namespace corvane::signing
