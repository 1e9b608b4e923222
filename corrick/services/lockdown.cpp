/*
 * Holds a lockdown conversation in property lists: each call sends one request and reads the next
 * reply as its answer, so calls on one client must not overlap. start_session begins in the clear,
 * asks for the product version through get_value, and replaces the connection's transport with
 * TLS. Later get_value and start_service calls then travel encrypted on that same connection.
 */
#include "corrick/services/lockdown.hpp"

#include "corrick/error.hpp"
#include "platform/log/log.hpp"

namespace corrick::services {
namespace {

constexpr std::string_view kLockdownLogTarget = "corrick::services::lockdown";
namespace plist = platform::plist;

// Requests are built outside the coroutines (GCC 12: see platform/async/task.hpp).
plist::Dictionary start_session_request(const std::string& label, const PairingFile& pairing) {
  return {{"Label", label}, {"Request", "StartSession"}, {"HostID", pairing.host_id}, {"SystemBUID", pairing.system_buid}};
}

plist::Dictionary get_value_request(const std::string& label, const std::optional<std::string>& key,
                                    const std::optional<std::string>& domain) {
  plist::Dictionary request{{"Label", label}, {"Request", "GetValue"}};
  if (key) request.set("Key", *key);
  if (domain) request.set("Domain", *domain);
  return request;
}

plist::Dictionary start_service_request(const std::string& service) {
  return {{"Request", "StartService"}, {"Service", service}};
}

}  // namespace

bool is_legacy_version(std::string_view version) {
  // Without a dot, find gives npos and substr keeps the whole text. "4.3.5" yields "4" and is
  // legacy; "15.4" yields "15" and is not.
  auto major = version.substr(0, version.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  unsigned value = 0;
  for (char c : major) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after every digit also keeps the arithmetic from overflowing: value is at most 255
    // before a step, so at most 2559 after it.
    if (value > 255) return false;
  }
  return value < 5;
}

Task<LockdownClient> LockdownClient::connect(const DeviceProvider& provider) {
  co_return LockdownClient(co_await provider.connect(lockdown_port));
}

Task<bool> LockdownClient::start_session(const PairingFile& pairing) {
  // This stands outside the try below, whose catch would swallow the error.
  if (!connection.has_socket()) throw CorrickError(CorrickError::Kind::NoEstablishedConnection);
  bool legacy = false;
  try {
    // The version has to be known before the TLS upgrade, which takes the legacy mark.
    auto version = co_await get_value("ProductVersion");
    if (auto text = version.as_string()) legacy = is_legacy_version(*text);
  } catch (const CorrickError&) {
    // Without a version the session is simply not legacy.
  }

  co_await connection.send_plist(start_session_request(connection.label, pairing));
  auto reply = co_await connection.read_plist();
  auto ssl = reply.get_bool("EnableSessionSSL");
  if (!ssl) throw CorrickError::unexpected_response("missing EnableSessionSSL in StartSession response");
  if (!*ssl) throw CorrickError::unexpected_response("EnableSessionSSL is false in StartSession response");
  auto id = reply.get_string("SessionID");
  // A missing SessionID is no error; it also clears an id left by an earlier session.
  session_id = id ? std::optional<std::string>(*id) : std::nullopt;

  // The upgrade must wait until the StartSession reply has been read, since that reply arrives in
  // the clear. If the handshake throws, session_id is already set.
  co_await connection.start_tls(pairing, legacy);
  co_return legacy;
}

Task<plist::Value> LockdownClient::get_value(std::optional<std::string> key, std::optional<std::string> domain) {
  co_await connection.send_plist(get_value_request(connection.label, key, domain));
  auto reply = co_await connection.read_plist();
  auto value = reply.find("Value");
  if (!value) throw CorrickError::unexpected_response("missing Value in GetValue response");
  co_return *value;
}

Task<StartedService> LockdownClient::start_service(std::string service) {
  co_await connection.send_plist(start_service_request(service));
  auto reply = co_await connection.read_plist();
  // A reply without this flag means the service connection stays without TLS.
  bool ssl = reply.get_bool("EnableServiceSSL").value_or(false);
  auto port_value = reply.find("Port");
  auto port = port_value ? port_value->as_integer() : nullptr;
  if (!port) {
    LOG_ERROR(kLockdownLogTarget, "Response didn't contain an integer port");
    throw CorrickError::unexpected_response("missing Port in StartService response");
  }
  // A port must fit 16 bits: a larger one is refused rather than cut to another port.
  auto value = port->as_unsigned();
  // The cast below keeps only the low 16 bits, so 65536 would turn into port 0 and 70000 into
  // 4464.
  if (!value || *value > 65535) {
    LOG_ERROR(kLockdownLogTarget, "Port isn't an unsigned integer!");
    throw CorrickError::unexpected_response("Port is not an unsigned integer in StartService response");
  }
  co_return StartedService{static_cast<std::uint16_t>(*value), ssl};
}

}  // namespace corrick::services
