/*
 * Stores, looks up and deletes a password under a service and user pair in the default collection
 * of the desktop's Secret Service, over D-Bus. Each public operation opens its own bus connection
 * and finds the default collection, creating or unlocking it if need be. Storing and looking up
 * first agree on a session, because a secret travels with its session's path and, where there is a
 * key, encrypted under it; deleting carries no secret and skips that step. Where a reply names a
 * prompt, the operation blocks until the person has answered it.
 */
#include "platform/dbus/secret_service.hpp"

#include <vector>

#include "platform/crypto/bignum.hpp"
#include "platform/crypto/cipher.hpp"
#include "platform/crypto/kdf.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/log/log.hpp"

namespace platform::dbus {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDbusLogTarget = "platform::dbus";

using crypto::Bytes;
using crypto::SecretString;

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
// Sent to the service as the session's algorithm, so it fixes what DhKeys and the cipher calls
// have to do: the 1024-bit group, the SHA-256 derivation and the 16-byte AES key must change
// together with it.
constexpr const char* kDhAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
// Applies to each call by itself. A lookup in an existing, unlocked collection makes five calls
// (OpenSession, ReadAlias, Get, SearchItems, GetSecret), which may together take almost 50 s.
constexpr auto kCallTimeout = 10s;
// A prompt waits for a person (typing the keyring password).
constexpr auto kPromptTimeout = 120s;

// Being noreturn lets the catch handlers of value-returning functions such as derive_key end here
// without a return statement.
[[noreturn]] void encryption_failure(const std::exception& e) {
  throw SecretServiceError(std::string("Secret Service session encryption failed: ") + e.what());
}

// The session: its object path and, for the encrypted algorithm, the AES-128 key.
struct Session {
  // Goes along with each secret sent or asked for, so that the service knows which session it
  // belongs to.
  std::string path;
  // Empty for a plain session; write_secret and read_secret_reply decide by its presence alone
  // whether to use the cipher.
  std::optional<SecretString> key;
};

// Diffie-Hellman over the 1024-bit MODP group of RFC 2409 (generator 2), the shared
// secret padded to 128 bytes, then HKDF-SHA256 without salt or info to 16 bytes.
struct DhKeys {
  crypto::BignumPtr prime;
  crypto::SecretBignumPtr priv;
  Bytes pub;

  // Passing null makes OpenSSL allocate the prime, which this object then owns. The function try
  // block also covers the member initialisers, so a failure in new_secret_bignum is reported like
  // one in the body.
  DhKeys() try : prime(BN_get_rfc2409_prime_1024(nullptr)), priv(crypto::new_secret_bignum()) {
    if (!prime) crypto::throw_last_error("BN_get_rfc2409_prime_1024");
    crypto::BnCtxPtr ctx = crypto::new_bn_ctx();
    crypto::BignumPtr g = crypto::new_bignum();
    crypto::BignumPtr p = crypto::new_bignum();
    // The order matters: the exponentiation runs only once generator and private exponent are set.
    // It computes 2^priv mod prime, the public value that OpenSession carries.
    if (!BN_set_word(g.get(), 2) ||
        !BN_priv_rand_ex(priv.get(), 1024, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, 0, ctx.get()) ||
        !BN_mod_exp(p.get(), g.get(), priv.get(), prime.get(), ctx.get())) {
      crypto::throw_last_error("key generation");
    }
    pub = crypto::bignum_to_bytes(p.get());
  } catch (const crypto::CryptoError& e) {
    encryption_failure(e);
  }

  SecretString derive_key(const Bytes& server_pub) const try {
    crypto::BignumPtr peer = crypto::bignum_from_bytes(server_pub);
    crypto::BignumPtr limit = crypto::new_bignum();
    // The limit is p-1, and both comparisons below refuse equality, so 2 to p-2 is accepted. With
    // a prime of 23 the limit would be 22 and the accepted values 2 to 21.
    if (!BN_sub(limit.get(), prime.get(), BN_value_one())) crypto::throw_last_error("peer key");
    // A peer value of 0, 1 or p-1 and above would give a guessable secret.
    if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), limit.get()) >= 0) {
      throw SecretServiceError("Secret Service sent an invalid session key");
    }
    crypto::BnCtxPtr ctx = crypto::new_bn_ctx();
    crypto::SecretBignumPtr shared = crypto::new_secret_bignum();
    if (!BN_mod_exp(shared.get(), peer.get(), priv.get(), prime.get(), ctx.get())) {
      crypto::throw_last_error("shared secret");
    }
    // Both sides must hash the same 128 bytes. A shared number that fits in 127 bytes gets a zero
    // byte in front; without it the two derived keys would differ for such values.
    const SecretString ikm(crypto::bignum_to_bytes(shared.get(), 128));
    return crypto::hkdf_sha256(ikm.view(), {}, {}, 16);
  } catch (const crypto::CryptoError& e) {
    encryption_failure(e);
  }
};

Bytes encrypt(const SecretString& key, const Bytes& iv, std::span<const std::uint8_t> plain) {
  try {
    return crypto::aes_cbc_encrypt(key.view(), iv, plain);
  } catch (const crypto::CryptoError&) {
    throw SecretServiceError("Secret Service secret could not be decrypted");
  }
}

SecretString decrypt(const SecretString& key, const Bytes& iv, const Bytes& value) {
  // The IV comes from the service, and AES-CBC needs exactly one 16-byte block of it, so the
  // length is checked before the cipher sees it.
  if (iv.size() != 16) throw SecretServiceError("Secret Service sent a secret with a bad IV");
  try {
    return crypto::aes_cbc_decrypt(key.view(), iv, value);
  } catch (const crypto::CryptoError&) {
    throw SecretServiceError("Secret Service secret could not be decrypted");
  }
}

Message service_call(const char* method) { return Message::method_call(kBusName, kServicePath, kServiceIface, method); }

// Makes a new key pair for each session and offers the encrypted algorithm first. Only a
// NotSupported error reply leads on to the second OpenSession call; other bus errors go to the
// caller.
Session open_session(Connection& bus) {
  DhKeys dh;
  Message msg = service_call("OpenSession");
  Writer(msg).string(kDhAlgorithm).container(DBUS_TYPE_VARIANT, "ay", [&](Writer& v) { v.bytes(dh.pub); });
  try {
    Message reply = bus.call(msg, kCallTimeout);
    OpenedSession opened = read_open_session_reply(reply, true);
    Session s{std::move(opened.path), std::nullopt};
    s.key = dh.derive_key(opened.server_public);
    return s;
  } catch (const DbusError& e) {
    if (e.name() != "org.freedesktop.DBus.Error.NotSupported") throw;
  }
  LOG_WARN(kDbusLogTarget, "The Secret Service refused encrypted sessions; secrets cross the bus in plain form");
  Message plain = service_call("OpenSession");
  Writer(plain).string("plain").container(DBUS_TYPE_VARIANT, "s", [](Writer& v) { v.string(""); });
  Message reply = bus.call(plain, kCallTimeout);
  // No server key is read here, and the session keeps no key, which marks it as plain for the
  // later steps.
  return Session{read_open_session_reply(reply, false).path, std::nullopt};
}

// Runs a prompt that `reply` (the service's answer to a call) asked for and waits for its
// Completed signal. Only the connection that sent the reply may complete the prompt: any
// client on the bus can send a Completed to the prompt's path, and the result of a
// CreateCollection is taken from it. Returns the signal, or throws when dismissed or
// timed out.
Message run_prompt(Connection& bus, const Message& reply, const std::string& prompt) {
  // Messages delivered by the bus carry the sender's unique name, such as ":1.42", so the signal
  // is compared with the reply's sender and not with kBusName.
  const std::string service(sender_of(reply.get()));
  const std::string rule = "type='signal',sender='" + service + "',interface='" + kPromptIface +
                           "',member='Completed',path='" + prompt + "'";
  // Subscribed before Prompt is called, since the prompt may complete before the wait begins.
  bus.add_match(rule);
  Message msg = Message::method_call(kBusName, prompt, kPromptIface, "Prompt");
  Writer(msg).string("");
  bus.call(msg, kCallTimeout);
  auto done = bus.wait_for_signal(
      [&](DBusMessage* m) {
        // The match rule only tells the bus what to deliver; other messages can still reach this
        // connection, so each one is checked again. The test for an empty service keeps two
        // missing sender names from counting as equal.
        return dbus_message_is_signal(m, kPromptIface, "Completed") && prompt == dbus_message_get_path(m) &&
               !service.empty() && sender_of(m) == service;
      },
      kPromptTimeout);
  // Dropped before the outcome is looked at, so a timed-out or dismissed prompt leaves no rule
  // behind on the connection.
  bus.remove_match(rule);
  if (!done) throw SecretServiceError("the keychain prompt timed out");
  // The signal's first argument is true when the person dismissed the prompt. The result variant
  // follows it, and is left for the caller to read.
  if (Reader(*done).boolean()) throw SecretServiceError("the keychain prompt was dismissed");
  return std::move(*done);
}

// D-Bus has no null object path, so the service sends "/" for "none". The same test therefore also
// tells whether a collection path names a real object.
bool is_prompt(const std::string& path) { return !path.empty() && path != "/"; }

bool collection_locked(Connection& bus, const std::string& collection) {
  Message msg = Message::method_call(kBusName, collection, kPropertiesIface, "Get");
  Writer(msg).string(kCollectionIface).string("Locked");
  Message reply = bus.call(msg, kCallTimeout);
  // Properties.Get wraps its value in a variant, which has to be entered before the boolean can be
  // read.
  return Reader(reply).recurse().boolean();
}

void unlock(Connection& bus, const std::string& object) {
  Message msg = service_call("Unlock");
  Writer(msg).container(DBUS_TYPE_ARRAY, "o", [&](Writer& a) { a.object_path(object); });
  Message reply = bus.call(msg, kCallTimeout);
  Reader r(reply);
  // Arguments are read in order, so the list has to be taken first to reach the prompt path behind
  // it.
  std::vector<std::string> unlocked = r.object_paths();
  std::string prompt = r.object_path();
  if (is_prompt(prompt)) run_prompt(bus, reply, prompt);
}

// The label is what a person sees, while the alias "default" is what ReadAlias looks for on the
// next run. Without a prompt the reply itself names the new collection; with one, the path arrives
// later in the Completed signal.
std::string create_default_collection(Connection& bus) {
  Message msg = service_call("CreateCollection");
  Writer(msg)
      .container(DBUS_TYPE_ARRAY, "{sv}",
                 [](Writer& a) {
                   a.variant_entry("org.freedesktop.Secret.Collection.Label", "s",
                                   [](Writer& v) { v.string("Login"); });
                 })
      .string("default");
  Message reply = bus.call(msg, kCallTimeout);
  Reader r(reply);
  std::string collection = r.object_path();
  std::string prompt = r.object_path();
  if (is_prompt(prompt)) {
    Message done = run_prompt(bus, reply, prompt);
    Reader result(done);
    // A new Reader starts at the first argument again, so the dismissed flag, already checked by
    // run_prompt, is read once more just to reach the variant with the path.
    result.boolean();
    collection = result.recurse().object_path();
  }
  // Catches "/" and an empty path from either source, before a caller uses it as the destination
  // object of further calls.
  if (!is_prompt(collection)) throw SecretServiceError("the keychain did not create a default collection");
  return collection;
}

// The default collection, created when there is none and unlocked when locked.
std::string default_collection(Connection& bus) {
  Message msg = service_call("ReadAlias");
  Writer(msg).string("default");
  Message reply = bus.call(msg, kCallTimeout);
  std::string collection = Reader(reply).object_path();
  // An alias that points nowhere comes back as "/". A collection created here is returned without
  // the lock check below.
  if (!is_prompt(collection)) return create_default_collection(bus);
  if (collection_locked(bus, collection)) unlock(bus, collection);
  return collection;
}

// Shared by search and CreateItem: a stored entry is found, and replaced, only while both send the
// same names and values.
std::vector<std::pair<std::string, std::string>> attributes(const KeychainEntry& e) {
  return {{"service", e.service()}, {"username", e.user()}};
}

// Asks the collection and not the whole service, so matching items in other collections are not
// returned. No match gives an empty list.
std::vector<std::string> search(Connection& bus, const std::string& collection, const KeychainEntry& e) {
  Message msg = Message::method_call(kBusName, collection, kCollectionIface, "SearchItems");
  Writer(msg).string_dict(attributes(e));
  Message reply = bus.call(msg, kCallTimeout);
  return Reader(reply).object_paths();
}

void write_secret(Writer& w, const Session& session, std::string_view secret) {
  const auto plain = platform::as_bytes(secret);
  Bytes iv;
  if (session.key) {
    try {
      // Drawn anew for each secret; in a plain session the IV stays empty but is still written,
      // because the structure has a fixed shape.
      iv = crypto::random_bytes(16);
    } catch (const crypto::CryptoError& e) {
      encryption_failure(e);
    }
  }
  // Only the session's own plain form puts the secret itself into the message, straight
  // from the caller's buffer: a copy of ours would be left unwiped.
  const Bytes sealed = session.key ? encrypt(*session.key, iv, plain) : Bytes();
  // Only a view: it points into `sealed` or into the caller's password, and both outlive the
  // container call below.
  const std::span<const std::uint8_t> value = session.key ? std::span<const std::uint8_t>(sealed) : plain;
  w.container(DBUS_TYPE_STRUCT, nullptr, [&](Writer& s) {
    s.object_path(session.path).bytes(iv).bytes(value).string("text/plain; charset=utf8");
  });
}

SecretString read_secret(Connection& bus, const Session& session, const std::string& item) {
  Message msg = Message::method_call(kBusName, item, kItemIface, "GetSecret");
  Writer(msg).object_path(session.path);
  Message reply = bus.call(msg, kCallTimeout);
  return read_secret_reply(reply, session.key);
}

}  // namespace

// Entering the variant also moves `r` past it, so the session path is read correctly even when the
// variant's content is left alone, as for a plain session.
OpenedSession read_open_session_reply(const Message& reply, bool encrypted) {
  Reader r(reply);
  OpenedSession opened;
  Reader output = r.recurse();
  if (encrypted) opened.server_public = output.bytes();
  opened.path = r.object_path();
  return opened;
}

SecretString read_secret_reply(const Message& reply, const std::optional<SecretString>& key) {
  Reader secret = Reader(reply).recurse();
  // Skips the session path. The fields must be read in the order write_secret puts them: session,
  // IV, value; the content type at the end is not read.
  secret.object_path();
  Bytes iv = secret.bytes();
  // In a plain session these bytes are the password itself, hence the Secret wrapper even before
  // any decryption.
  const crypto::Secret<Bytes> value(secret.bytes());
  if (key) return decrypt(*key, iv, value.get());
  return SecretString(std::span<const std::uint8_t>(value.get()));
}

void KeychainEntry::set_password(std::string_view password) const {
  Connection bus = Connection::session();
  Session session = open_session(bus);
  const std::string collection = default_collection(bus);
  Message msg = Message::method_call(kBusName, collection, kCollectionIface, "CreateItem");
  Writer w(msg);
  w.container(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& props) {
    props.variant_entry("org.freedesktop.Secret.Item.Label", "s",
                        [&](Writer& v) { v.string(service_ + ": " + user_); });
    props.variant_entry("org.freedesktop.Secret.Item.Attributes", "a{ss}",
                        [&](Writer& v) { v.string_dict(attributes(*this)); });
  });
  write_secret(w, session, password);
  w.boolean(true);  // replace an item with the same attributes
  Message reply = bus.call(msg, kCallTimeout);
  Reader r(reply);
  // Skips the new item's path to get to the prompt path.
  r.object_path();
  std::string prompt = r.object_path();
  if (is_prompt(prompt)) run_prompt(bus, reply, prompt);
}

// No matching item gives nullopt, while bus and service failures throw. Since it goes through
// default_collection, a mere lookup may show an unlock prompt or create the collection.
std::optional<crypto::SecretString> KeychainEntry::get_password() const {
  Connection bus = Connection::session();
  Session session = open_session(bus);
  const std::string collection = default_collection(bus);
  std::vector<std::string> items = search(bus, collection, *this);
  if (items.empty()) return std::nullopt;
  // When several items match, only the first one the service lists is read.
  SecretString secret = read_secret(bus, session, items.front());
  // The NUL test has to come along with the UTF-8 one: c_str() ends at the first NUL for libdbus,
  // so "ab", a NUL and then an invalid byte would pass as the valid text "ab".
  if (secret.text().find('\0') != std::string_view::npos || !dbus_validate_utf8(secret.str().c_str(), nullptr)) {
    throw SecretServiceError("the keychain entry is not UTF-8 text");
  }
  return secret;
}

// Removes each matching item, not just the first that get_password would read. The result is true
// if at least one was deleted here, and false if none matched or all had already vanished.
bool KeychainEntry::delete_password() const {
  Connection bus = Connection::session();
  const std::string collection = default_collection(bus);
  std::vector<std::string> items = search(bus, collection, *this);
  bool deleted = false;
  for (const std::string& item : items) {
    Message msg = Message::method_call(kBusName, item, kItemIface, "Delete");
    try {
      Message reply = bus.call(msg, kCallTimeout);
      std::string prompt = Reader(reply).object_path();
      if (is_prompt(prompt)) run_prompt(bus, reply, prompt);
      // Reached only after a prompt, if there was one, has completed; a dismissed or timed-out
      // prompt throws before this and leaves the remaining items untouched.
      deleted = true;
    } catch (const DbusError& e) {
      // Deleted by someone else meanwhile.
      if (e.name() != "org.freedesktop.Secret.Error.NoSuchObject") throw;
    }
  }
  return deleted;
}

}  // namespace platform::dbus
