#pragma once
// The sign-in service's "gsService" endpoint for FakeAppleServices: SRP "init" and
// "complete" against an account table (salt, iteration count, verifier; never the
// password), the encrypted server-provided data ("spd") of a good proof, and "apptokens"
// with its checksum check and the token sealed under AES-256-GCM. The server side of SRP
// is tests/fakes/fake_srp.hpp; the ciphers here are OpenSSL calls of the fake's own.
//
//   fakes::FakeAppleServices apple;
//   fakes::FakeGsService gs(apple);
//   gs.add_account({.user = "user@example.com", .password = "pw"});
//   ... account.login_email_pass("pw") ...
//   gs.script_init({.resync = fakes::GsResync::Data});   // the next init answers 434
//   gs.edit_complete([](auto& response, auto& key) { response.erase("M2"); });
//
// Failures are scripted per operation: a queue of one-shot edits of the reply (the last
// one does not repeat; an empty queue answers normally). Every request stays visible
// through apple.requests_to(kSignInHost, kGsServicePath).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/fake_apple_services.hpp"
#include "tests/fakes/fake_srp.hpp"

namespace fakes {

using platform::Bytes;

inline constexpr const char* kGsServicePath = "/grandslam/GsService2";

struct GsAccountOptions {
  std::string user{};
  std::string password{};
  std::string protocol = "s2k";
  // Cheap for tests; Apple asks for far more.
  std::uint32_t iterations = 1000;
  Bytes salt = {0x5a, 0x17, 0xc0, 0xff, 0xee, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa};
  // Entries of the complete reply's "Status" besides "ec" 0: e.g. {"au": "secondaryAuth"}
  // or {"hsc": 409}. Empty: {"hsc": 200}.
  platform::plist::Dictionary complete_status{};
  // Extra entries of the server-provided data, after adsid, GsIdmsToken, sk and c.
  platform::plist::Dictionary spd_extra{};
};

// The account's server-provided data as the fake hands it out.
struct GsSession {
  std::string adsid;
  std::string idms_token;
  Bytes sk;  // 32 bytes
  Bytes c;
};

enum class GsResync { None, Data, String };

// One scripted init reply.
struct GsInitScript {
  // Answer 434 with "X-Apple-I-MD-DATA" (data or string) instead of a challenge.
  GsResync resync = GsResync::None;
  Bytes resync_data = {'s', 'i', 'm'};
  // Changes the challenge before it goes out (B, "sp", "i", ...).
  std::function<void(platform::plist::Dictionary& response)> edit{};
};

// The first scripted entry of a queue, taken out of it; nothing when none is left.
template <class T>
std::optional<T> take_next(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T front = std::move(queue.front());
  queue.pop_front();
  return front;
}

using GsEdit = std::function<void(platform::plist::Dictionary& response, const Bytes& session_key)>;

class FakeGsService {
 public:
  explicit FakeGsService(FakeAppleServices& apple);

  // Returns the server-provided values the account's logins will carry.
  GsSession add_account(GsAccountOptions options);
  void set_complete_status(const std::string& user, platform::plist::Dictionary status);

  // The user whose server-provided data holds this adsid and GsIdmsToken, if any: the
  // two-factor endpoints' check of X-Apple-Identity-Token.
  std::optional<std::string> user_of_session(const std::string& adsid, const std::string& idms_token);
  // An accepted second factor: the user's later proof replies are plain success.
  void second_factor_verified(const std::string& user);

  void script_init(GsInitScript script);
  // Applied to the next complete reply after a correct proof (M2 and spd already in).
  void edit_complete(GsEdit edit);
  // Applied to the next apptokens reply ("et" already in) ...
  void edit_apptokens(GsEdit edit);
  // ... and to the token dictionary sealed into it.
  void edit_token_plist(std::function<void(platform::plist::Dictionary& token)> edit);

  // The next request of the operation ("init", "complete", "apptokens") is read and never
  // answered: the connection stays open until the client gives up.
  void hang_next(std::string operation);

  // The token the fake issues for an application name.
  static std::string token_for(const std::string& app);
  static constexpr std::int64_t kTokenDuration = 31536000;
  static constexpr std::int64_t kTokenExpiry = 1893456000000;

 private:
  FakeHttpResponse handle(const AppleRequest& request);
  FakeHttpResponse init(const platform::plist::Dictionary& req);
  FakeHttpResponse complete(const platform::plist::Dictionary& req);
  FakeHttpResponse apptokens(const platform::plist::Dictionary& req);

  struct Account {
    SrpAccount srp;
    GsSession session;
    platform::plist::Dictionary complete_status;
    platform::plist::Dictionary spd_extra;
  };
  struct Pending {
    std::string user;
    Bytes a_pub;
    Bytes b_sent;
    SrpServerSession server;
  };

  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Pending> pending_;  // by "c"
  std::deque<GsInitScript> init_scripts_;
  std::deque<GsEdit> complete_edits_;
  std::deque<GsEdit> apptoken_edits_;
  std::deque<std::function<void(platform::plist::Dictionary&)>> token_edits_;
  std::deque<std::string> hangs_;  // operations whose next request goes unanswered
  unsigned next_c_ = 0;
};

// The fake's own seal of an app token: "XYZ", a 16-byte nonce, AES-256-GCM ciphertext and
// tag, with "XYZ" as additional data.
Bytes seal_app_token(const Bytes& key, const Bytes& nonce, const Bytes& plaintext);
// The fake's own "spd" encryption under a session key.
Bytes encrypt_spd(const Bytes& session_key, const Bytes& plaintext);

}  // namespace fakes
