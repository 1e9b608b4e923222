/*
 * Simulates the server side of an SRP sign-in and the app token request that follows it. `handle`
 * dispatches on the operation: `init` opens an SRP session and files it under a fresh `c`,
 * `complete` uses up that entry, checks the client's proof and returns the encrypted session data,
 * and `apptokens` accepts only values from that data. Tests queue hangs, scripts and edits to bend
 * the replies. One mutex guards all this state; `handle` takes it, and the three operations run
 * with it already held.
 */
#include "tests/fakes/fake_gs_service.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace fakes {

namespace plist = platform::plist;

namespace {

// Lets the cipher context be freed on every path, including when `ok` throws halfway through an
// encryption.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void ok(int r) {
  if (r != 1) throw std::runtime_error("fake gsService: OpenSSL failure");
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  ok(RAND_bytes(out.data(), static_cast<int>(n)));
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes hmac_sha256(const Bytes& key, const Bytes& data) {
  Bytes out(32);
  unsigned len = 0;
  static const unsigned char none = 0;
  // An empty vector may have a null `data()`, so an empty key is passed as a valid pointer with
  // length 0.
  if (!HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len)) {
    throw std::runtime_error("fake gsService: HMAC failure");
  }
  return out;
}

Bytes xml_bytes(const plist::Dictionary& dict) { return text_bytes(plist::to_xml(plist::Value(dict))); }

FakeHttpResponse error_reply(std::int64_t code, std::string message) {
  return FakeAppleServices::envelope({{"Status", FakeAppleServices::status(code, std::move(message))}});
}

// The same reply covers an unknown account, an unknown or used `c`, and a bad proof, so a client
// cannot tell these cases apart.
FakeHttpResponse wrong_password() { return error_reply(-20101, "Your Apple ID or password was entered incorrectly."); }

}  // namespace

// Derives the AES key and the IV from the SRP session key under two different labels; the reader
// must use the same label bytes to decrypt. The HMAC gives 32 bytes: all of them serve as the key,
// but CBC reads only the first 16 as IV.
Bytes encrypt_spd(const Bytes& session_key, const Bytes& plaintext) {
  const Bytes key = hmac_sha256(session_key, text_bytes("jjgke qseb yth:"));
  const Bytes iv = hmac_sha256(session_key, text_bytes("extra data iv:"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // CBC padding adds 1 to 16 bytes, so 16 spare bytes are enough. For 100 bytes of plaintext, the
  // update writes 96 and the final call 16, and the buffer shrinks from 116 to 112.
  Bytes out(plaintext.size() + 16);
  int n = 0, tail = 0;
  ok(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()));
  ok(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())));
  ok(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail));
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Output is "XYZ", the nonce, the ciphertext and a 16-byte tag. With a 16-byte nonce and 100 bytes
// of plaintext, the ciphertext starts at 19, the tag at 119, and the total is 135. The key must
// hold 32 bytes.
Bytes seal_app_token(const Bytes& key, const Bytes& nonce, const Bytes& plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const std::size_t header = 3 + nonce.size();
  Bytes out(header + plaintext.size() + 16);
  std::copy_n("XYZ", 3, out.begin());
  std::copy(nonce.begin(), nonce.end(), out.begin() + 3);
  int n = 0, tail = 0;
  ok(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
  // GCM assumes a 12-byte nonce by default, so the length has to be set before the key and nonce
  // are loaded.
  ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr));
  ok(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()));
  // A null output pointer makes these 3 bytes authenticated but not encrypted, so changing the
  // prefix breaks the tag.
  ok(EVP_EncryptUpdate(ctx.get(), nullptr, &n, out.data(), 3));
  if (!plaintext.empty()) {
    ok(EVP_EncryptUpdate(ctx.get(), out.data() + header, &n, plaintext.data(), static_cast<int>(plaintext.size())));
  } else {
    // The call for the prefix left `n` at 3; without the reset the final call would be given an
    // offset past the header.
    n = 0;
  }
  ok(EVP_EncryptFinal_ex(ctx.get(), out.data() + header + n, &tail));
  ok(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + header + plaintext.size()));
  return out;
}

FakeGsService::FakeGsService(FakeAppleServices& apple) {
  // The route captures `this`, so this object must outlive any request that `apple` still routes
  // to it.
  apple.route(FakeAppleServices::kSignInHost, kGsServicePath, [this](const AppleRequest& r) { return handle(r); });
}

// Adding a user again replaces the earlier account and its session secrets. The returned session
// is a copy taken before the move, letting a test compare what the client ends up with.
GsSession FakeGsService::add_account(GsAccountOptions o) {
  std::lock_guard lock(mutex_);
  Account account{SrpAccount::make(o.user, o.password, o.protocol, o.salt, o.iterations),
                  GsSession{"000" + std::to_string(accounts_.size() + 1) + "-05-fake-adsid", "idms-token-of-" + o.user,
                            random_bytes(32), random_bytes(24)},
                  std::move(o.complete_status), std::move(o.spd_extra)};
  GsSession session = account.session;
  accounts_.insert_or_assign(o.user, std::move(account));
  return session;
}

void FakeGsService::set_complete_status(const std::string& user, plist::Dictionary status) {
  std::lock_guard lock(mutex_);
  // `at` throws `std::out_of_range` for a user that was never added.
  accounts_.at(user).complete_status = std::move(status);
}

std::optional<std::string> FakeGsService::user_of_session(const std::string& adsid, const std::string& idms_token) {
  std::lock_guard lock(mutex_);
  for (const auto& [user, account] : accounts_) {
    if (account.session.adsid == adsid && account.session.idms_token == idms_token) return user;
  }
  return std::nullopt;
}

void FakeGsService::second_factor_verified(const std::string& user) {
  std::lock_guard lock(mutex_);
  // Replaces whatever status was set, so the user's next `complete` reports 200 instead of asking
  // for a second factor.
  accounts_.at(user).complete_status = plist::Dictionary{{"hsc", 200}};
}

void FakeGsService::script_init(GsInitScript script) {
  std::lock_guard lock(mutex_);
  init_scripts_.push_back(std::move(script));
}

void FakeGsService::edit_complete(GsEdit edit) {
  std::lock_guard lock(mutex_);
  complete_edits_.push_back(std::move(edit));
}

void FakeGsService::edit_apptokens(GsEdit edit) {
  std::lock_guard lock(mutex_);
  apptoken_edits_.push_back(std::move(edit));
}

void FakeGsService::edit_token_plist(std::function<void(plist::Dictionary&)> edit) {
  std::lock_guard lock(mutex_);
  token_edits_.push_back(std::move(edit));
}

// Depends on the app name alone, so a test can predict the token without asking the service.
std::string FakeGsService::token_for(const std::string& app) { return "fake-app-token-for-" + app; }

FakeHttpResponse FakeGsService::handle(const AppleRequest& request) {
  const plist::Dictionary* req = request.plist ? request.plist->get_dict("Request") : nullptr;
  const std::string* op = req ? req->get_string("o") : nullptr;
  if (!op) return FakeHttpResponse::text(400, "not a gsService request");
  std::lock_guard lock(mutex_);
  // Each entry hangs one request. This runs before dispatch, so a hung `complete` leaves its
  // pending sign-in in place.
  if (auto hang = std::find(hangs_.begin(), hangs_.end(), *op); hang != hangs_.end()) {
    hangs_.erase(hang);
    return FakeHttpResponse::hang();
  }
  if (*op == "init") return init(*req);
  if (*op == "complete") return complete(*req);
  if (*op == "apptokens") return apptokens(*req);
  return error_reply(-1, "unknown operation");
}

void FakeGsService::hang_next(std::string operation) {
  std::lock_guard lock(mutex_);
  hangs_.push_back(std::move(operation));
}

FakeHttpResponse FakeGsService::init(const plist::Dictionary& req) {
  GsInitScript script = take_next(init_scripts_).value_or(GsInitScript{});
  // A resync reply is sent before the request fields are looked at and files no pending session,
  // so the client has to send `init` again.
  if (script.resync != GsResync::None) {
    plist::Dictionary status{{"ec", 0}, {"hsc", 434}};
    if (script.resync == GsResync::Data) {
      // The same bytes go out as a plist data value here and as a plist string below, to exercise
      // both forms in the client.
      status.set("X-Apple-I-MD-DATA", script.resync_data);
    } else {
      status.set("X-Apple-I-MD-DATA", std::string(script.resync_data.begin(), script.resync_data.end()));
    }
    return FakeAppleServices::envelope({{"Status", status}});
  }
  const std::string* user = req.get_string("u");
  const plist::Bytes* a_pub = req.get_data("A2k");
  if (!user || !a_pub) return error_reply(-20209, "malformed init request");
  auto it = accounts_.find(*user);
  if (it == accounts_.end()) return wrong_password();
  const Account& account = it->second;

  SrpServerSession server(account.srp);
  const std::string c = "fake-c-" + std::to_string(++next_c_);
  plist::Dictionary response{
      {"s", account.srp.salt},
      {"B", server.public_value()},
      {"i", static_cast<std::int64_t>(account.srp.iterations)},
      {"c", c},
      {"sp", account.srp.protocol},
      {"Status", FakeAppleServices::status(0)},
  };
  if (script.edit) script.edit(response);
  // Read back after the edit: the proof must be checked against the B the client actually
  // received. If the edit removed it, an empty value is kept.
  const plist::Bytes* b_sent = response.get_data("B");
  pending_.insert_or_assign(c, Pending{*user, *a_pub, b_sent ? *b_sent : Bytes{}, std::move(server)});
  return FakeAppleServices::envelope(response);
}

FakeHttpResponse FakeGsService::complete(const plist::Dictionary& req) {
  const std::string* c = req.get_string("c");
  const plist::Bytes* m1 = req.get_data("M1");
  const std::string* user = req.get_string("u");
  // A missing `c` is treated like an unknown one; the test below checks for `end()` first, so the
  // entry is not touched in that case.
  auto it = c ? pending_.find(*c) : pending_.end();
  if (it == pending_.end() || !m1 || !user || *user != it->second.user) return wrong_password();
  // Taken out before the proof is checked, so a wrong proof uses up the `c` too. A request with no
  // M1 or with another user's name is refused earlier and leaves the entry.
  Pending pending = std::move(it->second);
  pending_.erase(it);
  auto m2 = pending.server.verify_client(pending.a_pub, *m1, pending.b_sent);
  if (!m2) return wrong_password();
  const Account& account = accounts_.at(pending.user);
  const Bytes& key = pending.server.key();

  plist::Dictionary spd{
      {"adsid", account.session.adsid},
      {"GsIdmsToken", account.session.idms_token},
      {"sk", account.session.sk},
      {"c", account.session.c},
  };
  for (const auto& [k, v] : account.spd_extra) spd.set(k, v);
  plist::Dictionary status = account.complete_status.empty() ? plist::Dictionary{{"hsc", 200}} : account.complete_status;
  // Set after the account's own status is copied, so `ec` stays 0 and a configured status signals
  // through its other fields, such as `hsc`.
  status.set("ec", 0);
  plist::Dictionary response{{"M2", *m2}, {"spd", encrypt_spd(key, xml_bytes(spd))}, {"Status", status}};
  // The edit gets the SRP key because `spd` is already encrypted; with the key it can build a
  // replacement the client can still decrypt.
  if (auto edit = take_next(complete_edits_)) (*edit)(response, key);
  return FakeAppleServices::envelope(response);
}

FakeHttpResponse FakeGsService::apptokens(const plist::Dictionary& req) {
  const std::string* adsid = req.get_string("u");
  const std::string* token = req.get_string("t");
  const plist::Bytes* c = req.get_data("c");
  const plist::Bytes* checksum = req.get_data("checksum");
  const plist::Array* apps = req.get_array("app");
  const Account* account = nullptr;
  for (const auto& [name, a] : accounts_) {
    if (adsid && a.session.adsid == *adsid) account = &a;
  }
  // The null check on `account` must come first, as later terms dereference it. Exactly one app,
  // given as a string, is accepted per request.
  if (!account || !token || *token != account->session.idms_token || !c || *c != account->session.c || !checksum ||
      !apps || apps->size() != 1 || !(*apps)[0].is_string()) {
    return error_reply(-22406, "invalid app token request");
  }
  const std::string& app = *(*apps)[0].as_string();
  // The checksum proves the client holds `sk`. For the first account and app "x", the input is
  // "apptokens0001-05-fake-adsidx", joined without separators.
  if (*checksum != hmac_sha256(account->session.sk, text_bytes("apptokens" + *adsid + app))) {
    return error_reply(-22406, "checksum mismatch");
  }
  plist::Dictionary plain{
      {"status-code", 200},
      {"t", plist::Dictionary{{app, plist::Dictionary{{"token", token_for(app)},
                                                       {"duration", kTokenDuration},
                                                       {"expiry", kTokenExpiry}}}}},
  };
  // Runs on the plaintext, so its changes are sealed with a valid tag; the edit further down sees
  // the finished reply and gets `sk` to reseal it.
  if (auto edit = take_next(token_edits_)) (*edit)(plain);
  plist::Dictionary response{
      {"et", seal_app_token(account->session.sk, random_bytes(16), xml_bytes(plain))},
      {"Status", FakeAppleServices::status(0)},
  };
  if (auto edit = take_next(apptoken_edits_)) (*edit)(response, account->session.sk);
  return FakeAppleServices::envelope(response);
}

}  // namespace fakes
