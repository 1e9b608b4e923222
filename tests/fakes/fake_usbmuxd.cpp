/*
 * Runs one io_context on one thread, where each accepted client gets its own coroutine that reads
 * length-prefixed property-list requests in a loop. serve() hands each request to answer(), which
 * records it and decides the result under mutex_, and then carries that result out with the lock
 * released. A successful Connect moves the socket to a FakeDevice and ends the loop. The setters
 * run on the test's thread and share the tables with answer() through the same mutex, so a
 * scripted fault applies from the next request answered.
 */
#include "tests/fakes/fake_usbmuxd.hpp"

#include <array>

#include "platform/bytes.hpp"

namespace fakes {
namespace {

namespace asio = boost::asio;
namespace plist = platform::plist;
using platform::async::use_awaitable;

// Bodies larger than this are not something a client of ours sends.
constexpr std::uint32_t max_request_body = 1u << 20;


// The first word counts the header as well as the body: 100 bytes of XML give a length of 116.
// serve() reads requests in this same layout, with the length at offset 0 and the tag at offset
// 12.
Bytes packet(std::uint32_t tag, const plist::Dictionary& body) {
  std::string xml = plist::to_xml(plist::Value(body));
  std::uint32_t words[4] = {static_cast<std::uint32_t>(16 + xml.size()), 1, 8, tag};
  Bytes out;
  for (std::uint32_t w : words) platform::append_le(out, w);
  out.insert(out.end(), xml.begin(), xml.end());
  return out;
}

plist::Dictionary result(std::int64_t number) { return {{"MessageType", "Result"}, {"Number", number}}; }

}  // namespace

std::string MuxRequest::message_type() const {
  auto t = body.get_string("MessageType");
  return t ? *t : "";
}

// What serve() must do with one request. It tests `silent`, then `raw`, and otherwise dereferences
// `reply` unchecked, so a path through answer() that sets neither of the first two has to fill in
// `reply`. `hand_to` and `port` matter only next to a reply.
struct FakeUsbmuxd::Outcome {
  std::optional<plist::Dictionary> reply{};
  std::optional<Bytes> raw{};
  bool silent = false;
  std::shared_ptr<FakeDevice> hand_to{};
  std::uint16_t port = 0;
};

FakeUsbmuxd::FakeUsbmuxd() = default;

std::unique_ptr<FakeUsbmuxd> FakeUsbmuxd::listen_unix(const std::filesystem::path& path) {
  std::unique_ptr<FakeUsbmuxd> mux(new FakeUsbmuxd());
  // Binding a Unix socket fails when the path already exists, so a socket file left by an earlier
  // run has to go first. If the removal fails, the acceptor's constructor reports it by throwing.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  mux->unix_path_ = path;
  mux->unix_acceptor_.emplace(mux->io_, asio::local::stream_protocol::endpoint(path.string()));
  // Spawned before the thread starts, because io_context::run() returns at once when it has no
  // work. The coroutine keeps a reference to the acceptor, which stays in place inside the
  // heap-allocated object.
  asio::co_spawn(mux->io_, mux->accept_loop(*mux->unix_acceptor_), asio::detached);
  mux->start_thread();
  return mux;
}

std::unique_ptr<FakeUsbmuxd> FakeUsbmuxd::listen_tcp(std::uint16_t port) {
  std::unique_ptr<FakeUsbmuxd> mux(new FakeUsbmuxd());
  mux->tcp_acceptor_.emplace(mux->io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::co_spawn(mux->io_, mux->accept_loop(*mux->tcp_acceptor_), asio::detached);
  mux->start_thread();
  return mux;
}

void FakeUsbmuxd::start_thread() {
  thread_ = std::thread([this] { io_.run(); });
}

FakeUsbmuxd::~FakeUsbmuxd() {
  // The order matters: after stop() and join() no coroutine runs any more, so the acceptors can be
  // closed and the socket file removed without racing the daemon thread.
  io_.stop();
  if (thread_.joinable()) thread_.join();
  unix_acceptor_.reset();
  tcp_acceptor_.reset();
  if (!unix_path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(unix_path_, ignored);
  }
}

std::string FakeUsbmuxd::address() const {
  // Asks the socket for its port, since listen_tcp(0) leaves the choice to the system.
  if (tcp_acceptor_) return "127.0.0.1:" + std::to_string(tcp_acceptor_->local_endpoint().port());
  return unix_path_.string();
}

void FakeUsbmuxd::add_device(ListedDevice device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
}

std::shared_ptr<FakeDevice> FakeUsbmuxd::add_device(std::uint32_t device_id, FakeDeviceOptions options) {
  auto device = std::make_shared<FakeDevice>(std::move(options));
  // The list and the caller share the device, so a test can go on using it while connections are
  // served.
  add_device(ListedDevice{.device_id = device_id, .device = device});
  return device;
}

void FakeUsbmuxd::set_reply(std::string message_type, plist::Dictionary reply) {
  std::lock_guard lock(mutex_);
  replies_[std::move(message_type)] = std::move(reply);
}

void FakeUsbmuxd::set_raw_reply(std::string message_type, Bytes bytes) {
  std::lock_guard lock(mutex_);
  raw_replies_[std::move(message_type)] = std::move(bytes);
}

void FakeUsbmuxd::stop_answering(std::string message_type) {
  std::lock_guard lock(mutex_);
  silent_.insert(std::move(message_type));
}

void FakeUsbmuxd::set_reply_tag(std::uint32_t tag) {
  std::lock_guard lock(mutex_);
  reply_tag_ = tag;
}

std::vector<MuxRequest> FakeUsbmuxd::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeUsbmuxd::accepted_connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

template <class Acceptor>
Task<void> FakeUsbmuxd::accept_loop(Acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(use_awaitable);
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
    }
    // A coroutine per connection keeps a silent or slow client from holding up the next accept.
    asio::co_spawn(io_, serve(GenericSocket(std::move(socket))), asio::detached);
  }
}

Task<void> FakeUsbmuxd::serve(GenericSocket socket) {
  try {
    for (;;) {
      std::array<std::uint8_t, 16> header;
      co_await asio::async_read(socket, asio::buffer(header), use_awaitable);
      std::uint32_t length = platform::load_le<std::uint32_t>(header);
      // The length includes the header, so 16 means an empty body and 1048592 is the largest value
      // let through. Testing the lower bound first keeps the unsigned subtraction from wrapping.
      if (length < 16 || length - 16 > max_request_body) co_return;
      Bytes body(length - 16);
      co_await asio::async_read(socket, asio::buffer(body), use_awaitable);
      auto value = plist::parse(body);
      if (!value.as_dict()) co_return;
      MuxRequest request{platform::load_le<std::uint32_t>(header, 12), *value.as_dict()};
      Outcome outcome = answer(request);
      if (outcome.silent) {
        // Held open without a word until the client gives up.
        std::array<std::uint8_t, 256> ignored;
        // This loop has no exit of its own: when the client closes, the read throws and the catch
        // below ends the connection.
        for (;;) co_await socket.async_read_some(asio::buffer(ignored), use_awaitable);
      }
      if (outcome.raw) {
        co_await asio::async_write(socket, asio::buffer(*outcome.raw), use_awaitable);
        co_return;
      }
      std::uint32_t tag;
      {
        // The lock lives in its own block so that it is released before the write suspends the
        // coroutine; another coroutine on this thread would otherwise block on the mutex.
        std::lock_guard lock(mutex_);
        tag = reply_tag_.value_or(request.tag);
      }
      auto bytes = packet(tag, *outcome.reply);
      co_await asio::async_write(socket, asio::buffer(bytes), use_awaitable);
      // The reply goes out first, because after it the client treats the stream as a direct line
      // to the device's port. The socket is moved away here, so the loop cannot continue.
      if (outcome.hand_to) {
        co_await outcome.hand_to->serve(outcome.port, std::move(socket));
        co_return;
      }
    }
  } catch (const std::exception&) {
    // The client went away or sent something unreadable: this connection ends.
  }
}

FakeUsbmuxd::Outcome FakeUsbmuxd::answer(const MuxRequest& request) {
  std::lock_guard lock(mutex_);
  // Recorded before any fault is looked up, so requests that get silence or raw bytes also show up
  // in requests(). Silence wins over raw bytes, and raw bytes win over a replaced dictionary.
  requests_.push_back(request);
  std::string type = request.message_type();
  if (silent_.contains(type)) return Outcome{.silent = true};
  if (auto it = raw_replies_.find(type); it != raw_replies_.end()) return Outcome{.raw = it->second};
  // Only looked up here, not returned yet: Connect still needs the device and port when its reply
  // is replaced.
  auto override_reply = replies_.find(type);

  if (type == "ListDevices") {
    if (override_reply != replies_.end()) return Outcome{.reply = override_reply->second};
    plist::Array list;
    for (const auto& d : devices_) {
      plist::Dictionary props{{"ConnectionSpeed", std::int64_t{480000000}},
                              {"ConnectionType", d.connection_type},
                              {"DeviceID", std::int64_t{d.device_id}},
                              {"LocationID", std::int64_t{0}},
                              {"ProductID", std::int64_t{4776}},
                              {"SerialNumber", d.device ? d.device->udid() : d.serial_number}};
      if (d.network_address) props.set("NetworkAddress", *d.network_address);
      list.push_back(plist::Dictionary{
          {"DeviceID", std::int64_t{d.device_id}}, {"MessageType", "Attached"}, {"Properties", props}});
    }
    return Outcome{.reply = plist::Dictionary{{"DeviceList", list}}};
  }
  if (type == "ReadPairRecord") {
    if (override_reply != replies_.end()) return Outcome{.reply = override_reply->second};
    auto id = request.body.get_string("PairRecordID");
    for (const auto& d : devices_) {
      // An unknown id, an unpaired device and an entry without a FakeDevice all fall through to
      // the same result 2.
      if (id && d.device && d.paired && d.device->udid() == *id) {
        auto record = pair_record(d.device->pki(), d.device->options().ids, d.device->udid());
        std::string xml = plist::to_xml(plist::Value(record));
        return Outcome{.reply = plist::Dictionary{{"PairRecordData", Bytes(xml.begin(), xml.end())}}};
      }
    }
    return Outcome{.reply = result(2)};
  }
  if (type == "Connect") {
    auto id = request.body.get_unsigned("DeviceID");
    auto swapped = request.body.get_unsigned("PortNumber").value_or(0);
    // The client sends the port in network byte order inside an integer, so the two bytes are
    // swapped back: port 62078 (0xF27E) arrives as 32498 (0x7EF2). A missing PortNumber becomes
    // port 0.
    auto port = static_cast<std::uint16_t>(((swapped & 0xFF) << 8) | ((swapped >> 8) & 0xFF));
    std::shared_ptr<FakeDevice> device;
    for (const auto& d : devices_) {
      // The search does not stop at a match, so with duplicate ids the entry added last decides.
      if (id && d.device_id == *id) device = d.device;
    }
    if (override_reply != replies_.end()) {
      auto number = override_reply->second.get_signed("Number");
      // A replaced reply hands the socket over only if it reports 0 and the device exists. Whether
      // the device listens on the port is not asked on this path.
      bool success = number && *number == 0 && device;
      return Outcome{.reply = override_reply->second, .hand_to = success ? device : nullptr, .port = port};
    }
    if (!device) return Outcome{.reply = result(2)};
    // After a refusal nothing is handed over, so the client may send another request on the same
    // connection.
    if (!device->listens_on(port)) return Outcome{.reply = result(3)};
    return Outcome{.reply = result(0), .hand_to = device, .port = port};
  }
  if (override_reply != replies_.end()) return Outcome{.reply = override_reply->second};
  return Outcome{.reply = result(1)};
}

}  // namespace fakes
