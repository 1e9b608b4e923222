#include "platform/dbus/file_chooser.hpp"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdint>

#include "platform/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/dbus/connection.hpp"
#include "platform/text/ascii.hpp"

namespace platform::dbus {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooserIface = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kBusName = "org.freedesktop.DBus";
// The dialog may stay open for as long as the person likes; between two slices the wait
// looks whether the portal is still there to answer.
constexpr auto kWaitSlice = 1s;
constexpr auto kBusCallTimeout = 5s;
// Glob patterns, as opposed to MIME types (1), in a filter's (us) entries.
constexpr std::uint32_t kGlobPattern = 0;

// Error replies to OpenFile that say nobody serves the file chooser on this bus, so
// another dialog program may stand in; any other error comes from a portal that exists.
bool means_no_portal(const std::string& name) {
  static constexpr std::string_view names[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown",   "org.freedesktop.DBus.Error.UnknownMethod",
      "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.UnknownObject",
      "org.freedesktop.DBus.Error.NoReply",
  };
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

PortalAnswer failed(std::string text) { return {PortalOutcome::Failed, {}, std::move(text)}; }

// A token that no earlier request of this connection used: the request path is made of it.
std::string fresh_token() { return "corvane_" + to_hex(crypto::random_bytes(8)); }

// Signals of the request are taken only from the portal that made it: any client on the
// bus could send a Response to that path.
std::string response_rule(const std::string& request_path) {
  return "type='signal',sender='" + std::string(kPortalName) + "',interface='" + kRequestIface +
         "',member='Response',path='" + request_path + "'";
}

std::string departure_rule() {
  return "type='signal',sender='" + std::string(kBusName) + "',interface='" + kBusName +
         "',member='NameOwnerChanged',arg0='" + kPortalName + "'";
}

void write_options(Writer& w, const std::string& token, const std::vector<PortalFilter>& filters) {
  w.container(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& options) {
    options.variant_entry("handle_token", "s", [&](Writer& v) { v.string(token); });
    options.variant_entry("modal", "b", [](Writer& v) { v.boolean(true); });
    options.variant_entry("filters", "a(sa(us))", [&](Writer& v) {
      v.container(DBUS_TYPE_ARRAY, "(sa(us))", [&](Writer& list) {
        for (const PortalFilter& filter : filters) {
          list.container(DBUS_TYPE_STRUCT, nullptr, [&](Writer& f) {
            f.string(filter.name);
            f.container(DBUS_TYPE_ARRAY, "(us)", [&](Writer& patterns) {
              for (const std::string& glob : filter.globs) {
                patterns.container(DBUS_TYPE_STRUCT, nullptr, [&](Writer& p) { p.uint32(kGlobPattern).string(glob); });
              }
            });
          });
        }
      });
    });
  });
}

bool is_response(DBusMessage* m, const std::string& portal, const std::string& request_path) {
  const char* path = dbus_message_get_path(m);
  return dbus_message_is_signal(m, kRequestIface, "Response") && path && request_path == path &&
         !portal.empty() && sender_of(m) == portal;
}

// The portal's name released by the connection that took the request.
bool is_departure(DBusMessage* m, const std::string& portal) {
  if (!dbus_message_is_signal(m, kBusName, "NameOwnerChanged") || sender_of(m) != kBusName) return false;
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                             &new_owner, DBUS_TYPE_INVALID)) {
    return false;
  }
  return std::string_view(name) == kPortalName && portal == old_owner;
}

// The unique name that owns the portal's name now, "" when nobody does.
std::string portal_owner(Connection& bus) { return bus.name_owner(kPortalName, kBusCallTimeout); }

PortalAnswer wait_for_response(Connection& bus, const std::string& portal, const std::string& request_path) {
  const PortalAnswer gone = failed("the file chooser portal left the bus before the dialog was answered");
  for (;;) {
    auto signal = bus.wait_for_signal(
        [&](DBusMessage* m) { return is_response(m, portal, request_path) || is_departure(m, portal); }, kWaitSlice);
    if (!signal) {
      if (portal_owner(bus) != portal) return gone;
      continue;
    }
    if (is_departure(signal->get(), portal)) return gone;
    return read_portal_response(*signal);
  }
}

PortalAnswer open_file(Connection& bus, const OpenFileRequest& request) {
  const std::string token = fresh_token();
  std::string request_path = portal_request_path(bus.unique_name(), token);
  // Subscribed before the call: the portal may answer before its reply reaches us.
  bus.add_match(response_rule(request_path));
  bus.add_match(departure_rule());
  Message call = Message::method_call(kPortalName, kPortalPath, kChooserIface, "OpenFile");
  Writer w(call);
  w.string(request.parent_window).string(request.title);
  write_options(w, token, request.filters);
  Message reply;
  try {
    reply = bus.call(call, request.call_timeout);
  } catch (const DbusError& e) {
    if (means_no_portal(e.name())) return {PortalOutcome::NoPortal, {}, e.what()};
    throw;
  }
  const std::string portal(sender_of(reply.get()));
  // Portals older than the predictable paths name a path of their own.
  if (std::string handle = Reader(reply).object_path(); handle != request_path) {
    bus.add_match(response_rule(handle));
    bus.remove_match(response_rule(request_path));
    request_path = std::move(handle);
  }
  return wait_for_response(bus, portal, request_path);
}

// Schemes and host names compare without regard to ASCII case.
bool equals_ascii_folded(std::string_view text, std::string_view lower) {
  return platform::text::equals_ignoring_ascii_case(text, lower);
}

}  // namespace

PortalAnswer portal_open_file(const OpenFileRequest& request) {
  std::optional<Connection> bus;
  try {
    bus.emplace(Connection::session());
  } catch (const DbusError& e) {
    return {PortalOutcome::NoPortal, {}, std::string("no session bus: ") + e.what()};
  }
  try {
    return open_file(*bus, request);
  } catch (const DbusError& e) {
    return failed(std::string("the file chooser portal failed: ") + e.what());
  }
}

PortalAnswer read_portal_response(const Message& signal) {
  Reader r(signal);
  const std::uint32_t code = r.uint32();
  if (code == 1 || code == 2) return {PortalOutcome::Cancelled, {}, {}};
  if (code != 0) return failed("the file chooser portal ended the dialog with response " + std::to_string(code));
  std::vector<std::string> uris;
  Reader results = r.recurse();
  while (results.type() == DBUS_TYPE_DICT_ENTRY) {
    Reader entry = results.recurse();
    if (entry.string() != "uris") continue;
    Reader list = entry.recurse().recurse();
    while (list.type() == DBUS_TYPE_STRING) uris.push_back(list.string());
  }
  if (uris.empty()) return failed("the file chooser portal answered without a file");
  auto path = file_uri_to_path(uris.front());
  if (!path) return failed("the file chooser portal answered an address that is no local file: " + uris.front());
  return {PortalOutcome::Chosen, std::move(*path), {}};
}

std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + std::string(token);
}

std::optional<std::filesystem::path> file_uri_to_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || !equals_ascii_folded(uri.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  const std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !equals_ascii_folded(host, "localhost")) return std::nullopt;
  const std::string_view encoded = rest.substr(slash);
  std::string bytes;
  bytes.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // A file name's own "?", "#" or NUL arrives escaped; bare, they end the path.
    if (c == '?' || c == '#' || c == '\0') return std::nullopt;
    if (c != '%') {
      bytes += c;
      continue;
    }
    if (encoded.size() - i < 3) return std::nullopt;
    const auto high = hex_digit_value(encoded[i + 1]);
    const auto low = hex_digit_value(encoded[i + 2]);
    if (!high || !low || (*high == 0 && *low == 0)) return std::nullopt;
    bytes += static_cast<char>(*high * 16 + *low);
    i += 2;
  }
  return std::filesystem::path(std::move(bytes));
}

}  // namespace platform::dbus
