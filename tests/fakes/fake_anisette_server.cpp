/*
 * Plays an anisette server: two HTTP routes and a WebSocket session that provisions a client,
 * plus, in serve_provisioning, the Apple endpoints the client visits in between. Both sides
 * compute their values from one secret by hashing, in a chain from device to spim to cpim to ptm
 * and tk, so each can check the other's values without sharing state. That works only if both are
 * given the same secret. The session ends by handing out a blob, which get_headers later demands
 * back. Handlers and test threads meet in the members guarded by mutex_.
 */
#include "tests/fakes/fake_anisette_server.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <thread>

namespace fakes {

namespace codec = anisette_codec;
namespace plist = platform::plist;
using nlohmann::json;

namespace anisette_codec {

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus one for the zero that EVP_EncodeBlock writes
  // at the end. For 16 bytes that is 25, and the resize to n = 24 drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded bytes: 24 characters ending in "==" give n = 18, and
  // taking off the two pads leaves the true 16.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  // Encoding again catches text that decodes but is not what an encoder writes: "QR==" yields the
  // same byte as "QQ==", with stray bits left over.
  if (base64(out) != text) return std::nullopt;  // canonical text only
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index into the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Writes 16 bytes as 36 lowercase characters, grouped 8-4-4-4-12. Callers must have checked the
// length, as substr throws when there are fewer than 20 hex digits.
std::string uuid_text(const std::string& identifier) {
  std::string h = hex(identifier);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

}  // namespace anisette_codec

namespace {

// The provisioning values: each derived from the secret, a label and what it answers.
std::string derive(const std::string& secret, const char* label, const std::string& input) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The label separates values made from the same input: ptm and tk both come from the cpim and
  // still differ. The result is 32 raw bytes, which callers encode as base64 before sending.
  std::string material = secret + "|" + label + "|" + input;
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// Start of the chain. It hashes the device id as text, so the same UUID in another letter case
// gives another spim.
std::string spim_for(const std::string& secret, const std::string& device_id) {
  return codec::base64(derive(secret, "spim", device_id));
}
// Depends on the spim alone, so whoever holds the secret and the spim can work it out again.
std::string cpim_for(const std::string& secret, const std::string& spim) {
  return codec::base64(derive(secret, "cpim", spim));
}
std::string ptm_for(const std::string& secret, const std::string& cpim) { return codec::base64(derive(secret, "ptm", cpim)); }
std::string tk_for(const std::string& secret, const std::string& cpim) { return codec::base64(derive(secret, "tk", cpim)); }

FakeHttpResponse json_reply(int status, const json& body) {
  return FakeHttpResponse::text(status, body.dump(), "application/json");
}

// A client message's string member, or empty.
std::string member(const std::string& text, const char* name) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // ends as the empty string.
  json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains(name) || !message[name].is_string()) return {};
  return message[name].get<std::string>();
}

}  // namespace

FakeAnisetteServer::FakeAnisetteServer(std::optional<Identity> tls)
    : server_(tls ? FakeHttpServer::start_tls(*tls) : FakeHttpServer::start()), tls_(tls.has_value()) {
  secret_.resize(32);
  // Fresh for each server, so a blob handed out by one instance is refused by another.
  RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()), static_cast<int>(secret_.size()));
  // The conductor used until set_session replaces it. After provisioning it keeps receiving until
  // nothing more comes, since a client's close is noticed, and counted, only inside receive().
  session_ = [this](WsPeer& peer) -> Task<void> {
    co_await provision_honestly(peer);
    for (;;) {
      // Named, not awaited in the condition (GCC 12: see platform/async/task.hpp).
      std::optional<std::string> message = co_await peer.receive();
      if (!message) break;
    }
  };

  server_->route("", "/v3/client_info", [](const HttpRequestRecord&) {
    return json_reply(200, {{"client_info", kClientInfo}, {"user_agent", kUserAgent}});
  });
  server_->route("", "/v3/get_headers", [this](const HttpRequestRecord& r) { return get_headers(r); });
  server_->route_takeover("", "/v3/provisioning_session", [this](std::shared_ptr<Takeover> t) -> Task<void> {
    WsPeer::Handler handler;
    bool stall = false;
    {
      // The handler is copied so that the lock is gone before anything is awaited. It also means
      // that set_session affects later sessions, not one already running. A stalled opening counts
      // as a session too.
      std::lock_guard lock(mutex_);
      ++sessions_;
      handler = session_;
      stall = stall_opening_;
    }
    if (stall) {
      co_await WsPeer::stall_takeover(std::move(t));
      co_return;
    }
    // Records what the client sends, whichever conductor runs.
    struct Recording : WsPeer {
      // Wraps the real peer: receive() takes notes and every other call is passed on. It keeps
      // references, so the peer and the fake must outlive it.
      Recording(WsPeer& inner, FakeAnisetteServer& fake) : inner(inner), fake(fake) {}
      Task<std::optional<std::string>> receive() override {
        auto message = co_await inner.receive();
        // Taken only after the wait for the message, so a silent client does not block the test
        // threads that read the counters.
        std::lock_guard lock(fake.mutex_);
        if (message) fake.messages_.push_back(*message);
        // No message can also mean that the connection ended in another way, so the client's close
        // is asked for explicitly. The flag keeps repeated receive() calls from counting one
        // session twice.
        if (!message && inner.client_closed() && !counted) {
          ++fake.closed_;
          counted = true;
        }
        co_return message;
      }
      Task<void> send_text(std::string text) override { return inner.send_text(std::move(text)); }
      Task<void> send_binary(std::string bytes) override { return inner.send_binary(std::move(bytes)); }
      Task<void> ping() override { return inner.ping(); }
      Task<void> close() override { return inner.close(); }
      Task<void> send_close() override { return inner.send_close(); }
      void drop() override { inner.drop(); }
      void reset() override { inner.reset(); }
      Task<void> linger() override { return inner.linger(); }
      WsPeer& inner;
      FakeAnisetteServer& fake;
      bool counted = false;
    };
    // Named before it is awaited (GCC 12: see platform/async/task.hpp).
    WsPeer::Handler recorded = [this, handler](WsPeer& peer) -> Task<void> {
      // Lives in this coroutine's frame, and so for as long as the handler that uses it is
      // running.
      Recording recording(peer, *this);
      co_await handler(recording);
    };
    co_await WsPeer::accept_takeover(std::move(t), std::move(recorded));
  });
}

FakeAnisetteServer::~FakeAnisetteServer() { server_.reset(); }  // stop handlers before the members go

std::string FakeAnisetteServer::url() const {
  return tls_ ? "https://localhost:" + std::to_string(server_->port()) : server_->base_url();
}

void FakeAnisetteServer::set_session(WsPeer::Handler handler) {
  std::lock_guard lock(mutex_);
  // Applies to sessions opened from now on; running ones keep the handler they copied.
  session_ = std::move(handler);
}

void FakeAnisetteServer::stall_session_opening() {
  std::lock_guard lock(mutex_);
  stall_opening_ = true;
}

std::vector<std::string> FakeAnisetteServer::session_messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::size_t FakeAnisetteServer::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::size_t FakeAnisetteServer::closed_sessions() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool FakeAnisetteServer::wait_for_closed_sessions(std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Looks at the count before the clock, so even a limit of zero checks once. closed_sessions()
  // locks for each look, which leaves the handlers free to move the count during the sleep.
  while (closed_sessions() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> FakeAnisetteServer::header_requests() const {
  std::lock_guard lock(mutex_);
  return header_requests_;
}

std::string FakeAnisetteServer::blob_for(const std::string& identifier_base64) const {
  // Hashes the identifier's base64 text, not its bytes, so get_headers can check a blob against
  // the identifier just as the client sends it.
  return codec::base64(derive(secret_, "adi", identifier_base64));
}

std::string FakeAnisetteServer::machine_for(const std::string& identifier_base64) const {
  return codec::base64(derive(secret_, "md_m", identifier_base64));
}

// The conversation a real server leads: identifier, start, end (with a cpim made from
// Apple's spim), then the blob. A value that does not match what Apple's side would have
// made ends it with the server's failure message.
Task<void> FakeAnisetteServer::provision_honestly(WsPeer& peer, Order order) {
  // Every awaited value is named (GCC 12: see platform/async/task.hpp).
  std::optional<std::string> identifier_b64, spim;
  bool good = false;
  // In this order a wrong spim is refused before any cpim is sent. The helpers send their failure
  // message themselves, so a failed step only has to return here.
  if (order == Order::IdentifierFirst) {
    identifier_b64 = co_await ask_identifier(peer);
    if (!identifier_b64) co_return;
    spim = co_await ask_start(peer);
    if (!spim) co_return;
    good = co_await check_spim(peer, *identifier_b64, *spim);
    if (!good) co_return;
    good = co_await ask_end(peer, *spim);
    if (!good) co_return;
  } else {
    // The spim can only be checked once the identifier has come.
    spim = co_await ask_start(peer);
    if (!spim) co_return;
    // The cpim is made from whatever spim came, so a wrong one passes this step if ptm and tk fit
    // it, and is refused only by check_spim below.
    good = co_await ask_end(peer, *spim);
    if (!good) co_return;
    identifier_b64 = co_await ask_identifier(peer);
    if (!identifier_b64) co_return;
    good = co_await check_spim(peer, *identifier_b64, *spim);
    if (!good) co_return;
  }
  // Sent only once every check has passed. The blob belongs to this identifier and is what
  // get_headers expects with it.
  const std::string success = json{{"result", "ProvisioningSuccess"}, {"adi_pb", blob_for(*identifier_b64)}}.dump();
  co_await peer.send_text(success);
}

Task<std::optional<std::string>> FakeAnisetteServer::ask_identifier(WsPeer& peer) {
  co_await peer.send_text(R"({"result":"GiveIdentifier"})");
  auto reply = co_await peer.receive();
  // A lost connection, bad JSON and a missing member all become the empty string, which cannot
  // decode to 16 bytes and so ends as InvalidIdentifier.
  const std::string identifier_b64 = reply ? member(*reply, "identifier") : "";
  auto identifier = codec::unbase64(identifier_b64);
  if (!identifier || identifier->size() != 16) {
    co_await peer.send_text(R"({"result":"InvalidIdentifier"})");
    co_return std::nullopt;
  }
  // Returns the text as received, since blob_for hashes that form; check_spim decodes it again for
  // the UUID.
  co_return identifier_b64;
}

Task<std::optional<std::string>> FakeAnisetteServer::ask_start(WsPeer& peer) {
  co_await peer.send_text(R"({"result":"GiveStartProvisioningData"})");
  auto reply = co_await peer.receive();
  // Only a missing reply ends the session here. A reply without a spim passes on an empty string,
  // which check_spim then refuses.
  if (!reply) co_return std::nullopt;
  co_return member(*reply, "spim");
}

Task<bool> FakeAnisetteServer::check_spim(WsPeer& peer, const std::string& identifier_b64, const std::string& spim) {
  // Turns the identifier into the UUID text that the client should have sent to Apple as its
  // device id, and derives the spim from it. The decoded value is used unchecked, so the
  // identifier must come from ask_identifier.
  if (spim == spim_for(secret_, codec::uuid_text(*codec::unbase64(identifier_b64)))) co_return true;
  co_await peer.send_text(R"({"result":"StartProvisioningError","message":"spim does not match the device"})");
  co_return false;
}

Task<bool> FakeAnisetteServer::ask_end(WsPeer& peer, const std::string& spim) {
  // Nothing is stored between the steps: the expected ptm and tk are derived again from this cpim
  // when the reply comes.
  const std::string cpim = cpim_for(secret_, spim);
  const std::string give_end = json{{"result", "GiveEndProvisioningData"}, {"cpim", cpim}}.dump();
  co_await peer.send_text(give_end);
  auto reply = co_await peer.receive();
  // The test for a reply has to stand first, as the others read from it. Both values must match;
  // one right value is not enough.
  if (!reply || member(*reply, "ptm") != ptm_for(secret_, cpim) || member(*reply, "tk") != tk_for(secret_, cpim)) {
    co_await peer.send_text(R"({"result":"EndProvisioningError","message":"ptm or tk does not match"})");
    co_return false;
  }
  co_return true;
}

FakeHttpResponse FakeAnisetteServer::get_headers(const HttpRequestRecord& request) {
  std::uint64_t otp;
  {
    std::lock_guard lock(mutex_);
    // Recorded and counted before the check, so refused requests show up too and use up a number:
    // after one refusal, the first good answer carries "otp-2".
    header_requests_.push_back(request.body);
    otp = ++otp_counter_;
  }
  const std::string identifier = member(request.body, "identifier");
  const std::string blob = member(request.body, "adi_pb");
  // The blob must be the one made for this very identifier. A refusal still has HTTP status 200,
  // so a client has to look at "result" to notice it.
  if (identifier.empty() || blob != blob_for(identifier)) {
    return json_reply(200, {{"result", "GetHeadersError"}, {"message", "ADI error: -45061 (not provisioned)"}});
  }
  return json_reply(200, {{"result", "Headers"},
                          {"X-Apple-I-MD-M", machine_for(identifier)},
                          {"X-Apple-I-MD", codec::base64("otp-" + std::to_string(otp))},
                          {"X-Apple-I-MD-RINFO", kRinfo}});
}

// Adds the two Apple endpoints to the fake. Their paths come from its default URL bag, so they are
// the ones a client finds by looking there. Pass the anisette server's secret, or its checks on
// spim, ptm and tk will fail.
void serve_provisioning(FakeAppleServices& apple, std::string secret) {
  const plist::Dictionary urls = *FakeAppleServices::default_url_bag().get_dict("urls");
  auto path_of = [&](const char* key) {
    std::string url = *urls.get_string(key);
    // The search starts behind the eight characters of the scheme prefix, so it finds the slash
    // that ends the host name and keeps everything from there on.
    return url.substr(url.find('/', std::string("https://").size()));
  };
  // The device the request names, when its two device headers agree.
  auto device_of = [](const AppleRequest& r) -> std::optional<std::string> {
    const std::string* device = r.http.header("X-Mme-Device-Id");
    const std::string* local_user = r.http.header("X-Apple-I-MD-LU");
    if (!device || !local_user || device->size() != 36) return std::nullopt;
    std::string bytes;
    // Takes two digits at a time: the extra step at the end of the body moves past the second one.
    // A UUID of 32 digits and 4 dashes gives 16 bytes.
    for (std::size_t i = 0; i < device->size(); ++i) {
      if ((*device)[i] == '-') continue;
      bytes += static_cast<char>(std::stoi(device->substr(i, 2), nullptr, 16));
      ++i;
    }
    // The local user header must be the lowercase hex SHA-256 of the 16 identifier bytes, which
    // ties the two headers to one identifier.
    if (bytes.size() != 16 || codec::sha256_hex(bytes) != *local_user) return std::nullopt;
    return *device;
  };

  // The handlers run after this function has returned, so they hold the secret and device_of by
  // value. path_of refers to a local and is used only during the call.
  apple.route(FakeAppleServices::kSignInHost, path_of("midStartProvisioning"), [secret, device_of](const AppleRequest& r) {
    auto device = device_of(r);
    if (!device) return FakeHttpResponse::text(400, "missing or inconsistent device headers");
    return FakeAppleServices::envelope({{"spim", spim_for(secret, *device)}, {"Status", FakeAppleServices::status(0)}});
  });
  apple.route(FakeAppleServices::kSignInHost, path_of("midFinishProvisioning"), [secret, device_of](const AppleRequest& r) {
    auto device = device_of(r);
    if (!device) return FakeHttpResponse::text(400, "missing or inconsistent device headers");
    // A body that is no plist, a missing "Request" and a missing cpim all end as a null pointer
    // and are refused like a wrong cpim.
    const plist::Dictionary* request = r.plist ? r.plist->get_dict("Request") : nullptr;
    const std::string* cpim = request ? request->get_string("cpim") : nullptr;
    // Recomputed from the device header alone, with no memory of the start request. The cpim fits
    // only if the client names the same device in both requests.
    if (!cpim || *cpim != cpim_for(secret, spim_for(secret, *device))) {
      return FakeAppleServices::envelope({{"Status", FakeAppleServices::status(-1, "cpim does not match")}});
    }
    return FakeAppleServices::envelope(
        {{"ptm", ptm_for(secret, *cpim)}, {"tk", tk_for(secret, *cpim)}, {"Status", FakeAppleServices::status(0)}});
  });
}

}  // namespace fakes
