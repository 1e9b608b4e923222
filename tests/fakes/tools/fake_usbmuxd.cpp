// fake-usbmuxd: the simulated usbmuxd daemon and its devices as a process, for tests that
// run the corvane binary.
//
//   fake-usbmuxd LISTEN SCENARIO.json
//
// LISTEN is a Unix socket path, or "127.0.0.1:PORT" (loopback only; port 0 picks one).
// Once listening it prints "listening on ADDRESS" on standard output, then runs until
// SIGINT or SIGTERM. The scenario:
//
//   {"devices": [{"device_id": 1,                      required
//                 "udid": "00008030-...",               default FakeDeviceOptions udid
//                 "connection_type": "USB",             default "USB"
//                 "network_address": [2, 0, ...],       bytes, optional
//                 "paired": true,                       a pairing record is kept
//                 "values": {"DeviceName": "..."},      lockdown GetValue answers (merged
//                                                       over the defaults)
//                 "tls": "1.2" | "1.3",                 limit the device's TLS version
//                 "rogue_certificate": false,          present a certificate of another root
//                 "lockdown_replies": {"StartSession": {...}},  replace a lockdown answer
//                 "apps": [{"bundle_id": "...",         AFC, installation_proxy and house_arrest
//                           "version": "1.0",           are served when "apps" is given;
//                           "type": "User"}]}],         version and type are optional
//    "replies": {"ListDevices": {...}},                 replace a daemon reply
//    "silent": ["ListDevices"]}                         read these requests, never answer
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_usbmuxd.hpp"
#include "tests/fakes/fake_device_services.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace plist = platform::plist;

plist::Value to_plist(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return plist::Value(j.get<bool>());
    case Json::value_t::number_integer:
      return plist::Value(j.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return plist::Value(j.get<std::uint64_t>());
    case Json::value_t::number_float:
      return plist::Value(j.get<double>());
    case Json::value_t::string:
      return plist::Value(j.get<std::string>());
    case Json::value_t::array: {
      plist::Array a;
      for (const auto& item : j) a.push_back(to_plist(item));
      return plist::Value(std::move(a));
    }
    case Json::value_t::object: {
      plist::Dictionary d;
      for (const auto& [key, item] : j.items()) d.set(key, to_plist(item));
      return plist::Value(std::move(d));
    }
    default:
      throw std::runtime_error("null or binary values have no property-list form");
  }
}

fakes::ListedDevice device_from(const Json& j) {
  fakes::FakeDeviceOptions options;
  if (j.contains("udid")) {
    options.udid = j.at("udid").get<std::string>();
    options.values.set("UniqueDeviceID", options.udid);
  }
  if (j.contains("values")) {
    for (const auto& [key, item] : j.at("values").items()) options.values.set(key, to_plist(item));
  }
  if (j.contains("tls")) {
    auto v = j.at("tls").get<std::string>();
    if (v != "1.2" && v != "1.3") throw std::runtime_error("tls must be \"1.2\" or \"1.3\"");
    options.tls_min_version = options.tls_max_version = v == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
  }
  if (j.value("rogue_certificate", false)) options.server_credential = fakes::DevicePki::rogue_device();

  fakes::ListedDevice listed;
  listed.device_id = j.at("device_id").get<std::uint32_t>();
  listed.connection_type = j.value("connection_type", std::string("USB"));
  if (j.contains("network_address")) listed.network_address = j.at("network_address").get<fakes::Bytes>();
  listed.paired = j.value("paired", true);
  listed.device = std::make_shared<fakes::FakeDevice>(std::move(options));
  const Json lockdown_replies = j.value("lockdown_replies", Json::object());
  for (const auto& [request, reply] : lockdown_replies.items()) {
    if (!reply.is_object()) throw std::runtime_error("lockdown_replies." + request + " must be an object");
    listed.device->set_lockdown_reply(request, *to_plist(reply).as_dict());
  }
  if (j.contains("apps")) {
    auto services = fakes::FakeDeviceServices::plug_into(*listed.device);
    for (const auto& app : j.at("apps")) {
      plist::Dictionary attributes;
      if (app.contains("version")) attributes.set("CFBundleShortVersionString", app.at("version").get<std::string>());
      services.installation_proxy->add_app(
          {app.at("bundle_id").get<std::string>(), app.value("type", std::string("User")), std::move(attributes)});
    }
  }
  return listed;
}

std::unique_ptr<fakes::FakeUsbmuxd> listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fakes::FakeUsbmuxd::listen_unix(address);
  if (address.substr(0, colon) != "127.0.0.1") throw std::runtime_error("only 127.0.0.1 is served");
  return fakes::FakeUsbmuxd::listen_tcp(static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake-usbmuxd LISTEN SCENARIO.json\n";
    return 2;
  }
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<fakes::FakeUsbmuxd> mux;
  try {
    std::ifstream file(argv[2]);
    if (!file) throw std::runtime_error(std::string("cannot read ") + argv[2]);
    Json scenario = Json::parse(file);
    mux = listen(argv[1]);
    for (const auto& d : scenario.value("devices", Json::array())) mux->add_device(device_from(d));
    Json replies = scenario.value("replies", Json::object());
    for (const auto& [type, reply] : replies.items()) {
      if (!reply.is_object()) throw std::runtime_error("replies." + type + " must be an object");
      mux->set_reply(type, *to_plist(reply).as_dict());
    }
    for (const auto& type : scenario.value("silent", Json::array())) mux->stop_answering(type.get<std::string>());
  } catch (const std::exception& e) {
    std::cerr << "fake-usbmuxd: " << e.what() << "\n";
    return 2;
  }
  std::cout << "listening on " << mux->address() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
