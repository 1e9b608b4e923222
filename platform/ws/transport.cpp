// The byte stream beneath Beast, its time limit and teardown; reaching the server; the
// plain TCP transport.
#include "platform/ws/transport.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::ws::detail {

// The new serial voids the handler of an earlier wait, even one that had already fired and was
// queued, which the timer can no longer cancel. The handler holds the watch, not the stream, and
// the null transport left by the stream's destructor tells it that nothing is left to shut.
void ByteStream::expires_after(std::chrono::steady_clock::duration limit) {
  const std::uint64_t serial = ++watch_->serial;
  watch_->expired = false;
  watch_->timer.expires_after(limit);
  watch_->timer.async_wait([watch = watch_, serial](error_code ec) {
    if (ec || watch->serial != serial || watch->transport == nullptr) return;
    // Recorded before the socket closes, so whoever sees the operations fail can tell this limit
    // from a network error.
    watch->expired = true;
    watch->transport->shut();
  });
}

// Leaves expired as it was: a limit that has already passed still shows in timed_out().
void ByteStream::expires_never() {
  ++watch_->serial;
  watch_->timer.cancel();
}

void beast_close_socket(ByteStream& stream) { stream.transport().shut(); }

// Posting keeps the completion from running inside this call, as an asynchronous operation
// requires. It reports success whatever closing the socket gave.
void post_teardown(ByteStream& stream, Completion done) {
  stream.transport().shut();
  asio::post(stream.get_executor(), [done = std::move(done)]() mutable { done(error_code(), 0); });
}

namespace {

// What a lookup's thread leaves for its waiter, shared by both: the thread may outlive the
// waiter, the io_context and its runtime, so it touches nothing of theirs. It tells the
// waiter through an eventfd that this object owns; the waiter watches a copy of it.
struct LookupOutcome {
  std::mutex mutex;
  bool done = false;
  int status = 0;  // getaddrinfo's
  std::vector<tcp::endpoint> endpoints;
  int signal = -1;

  ~LookupOutcome() {
    if (signal >= 0) ::close(signal);
  }
};

// Runs on the detached thread and touches only that thread's copies and the outcome. The mutex is
// not held during getaddrinfo, which may block for long, but only for the handover.
void look_up_on_own_thread(const std::shared_ptr<LookupOutcome>& outcome, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // The size test keeps the copy below within an endpoint, whose storage holds an IPv4 or an
    // IPv6 address.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_in6)) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  if (found) ::freeaddrinfo(found);
  {
    std::lock_guard lock(outcome->mutex);
    outcome->status = status;
    outcome->endpoints = std::move(endpoints);
    outcome->done = true;
  }
  // Signalled only after done is set, so a waiter that this wakes finds the result in place.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(outcome->signal, &one, sizeof one);
}

WsError ws_lookup_failed(const Url& url, const std::string& why) {
  return WsError(WsError::Kind::Connect, fmt::format("Resolving '{}' failed: {}", url.host, why));
}

}  // namespace

struct NameLookup::Impl {
  explicit Impl(const asio::any_io_executor& strand) : wake(strand) {}
  asio::posix::stream_descriptor wake;
  bool stopped = false;
};

NameLookup::NameLookup(const asio::any_io_executor& strand) : impl_(std::make_unique<Impl>(strand)) {}

NameLookup::~NameLookup() = default;

// The flag refuses later lookups and the cancel ends the one being waited for. With no wait under
// way the cancel has nothing to end, so its error is dropped.
void NameLookup::stop() {
  impl_->stopped = true;
  error_code ignored;
  impl_->wake.cancel(ignored);
}

async::Task<std::vector<tcp::endpoint>> NameLookup::resolve(const Url& url) {
  if (impl_->stopped) throw ws_lookup_failed(url, "the lookup was stopped");
  auto outcome = std::make_shared<LookupOutcome>();
  outcome->signal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The stream descriptor closes the copy it is given, while the thread may still write to the
  // original. If either call fails, errno is that call's.
  const int watched = outcome->signal < 0 ? -1 : ::fcntl(outcome->signal, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) throw ws_lookup_failed(url, std::strerror(errno));
  error_code ec;
  // Ownership of the copy passes only when assign succeeds, hence the close by hand below.
  impl_->wake.assign(watched, ec);
  if (ec) {
    ::close(watched);
    throw ws_lookup_failed(url, ec.message());
  }
  try {
    // The thread gets copies of host and port, because url may be gone before getaddrinfo returns.
    std::thread([outcome, host = url.host, port = url.port] { look_up_on_own_thread(outcome, host, port); }).detach();
  } catch (const std::system_error& e) {
    impl_->wake.close(ec);
    throw ws_lookup_failed(url, e.what());
  }
  co_await impl_->wake.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  // Closed whatever ended the wait, so that a later resolve() can assign a descriptor again. This
  // overwrites ec; done, read under the lock, is what tells an answer from a stopped wait.
  impl_->wake.close(ec);
  std::lock_guard lock(outcome->mutex);
  if (!outcome->done) throw ws_lookup_failed(url, "the lookup was stopped");
  if (outcome->status != 0) throw ws_lookup_failed(url, ::gai_strerror(outcome->status));
  if (outcome->endpoints.empty()) throw ws_lookup_failed(url, "no address");
  co_return std::move(outcome->endpoints);
}

namespace {

// A fresh TCP socket for `endpoint` in place of the transport's, closed on exec: a child
// the program starts must not hold the connection open.
void open_ws_socket_close_on_exec(tcp::socket& socket, const tcp::endpoint& endpoint, error_code& ec) {
  // assign() refuses a socket that is already open, as it can be after a failed attempt at an
  // earlier address.
  socket.close(ec);
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
    return;
  }
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
}

}  // namespace

async::Task<void> reach(Transport& transport, NameLookup& lookup, const Url& url) {
  const std::vector<tcp::endpoint> endpoints = co_await lookup.resolve(url);
  tcp::socket& socket = transport.socket();
  error_code ec;
  for (const tcp::endpoint& endpoint : endpoints) {
    open_ws_socket_close_on_exec(socket, endpoint, ec);
    if (ec) break;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return;
    // The deadline closed the socket: no next address.
    if (!socket.is_open()) break;
  }
  // resolve() throws rather than return an empty list, so ec holds the error of the last address
  // tried.
  throw WsError(WsError::Kind::Connect, fmt::format("Connecting to {}:{} failed: {}", url.host, url.port, ec.message()));
}

namespace {

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(const asio::any_io_executor& strand) : socket_(strand) {}

  void read_some(asio::mutable_buffer buffer, Completion done) override {
    socket_.async_read_some(buffer, [done = std::move(done)](error_code ec, std::size_t n) mutable { done(ec, n); });
  }
  void write_some(asio::const_buffer buffer, Completion done) override {
    socket_.async_write_some(buffer, [done = std::move(done)](error_code ec, std::size_t n) mutable { done(ec, n); });
  }
  // Plain TCP has no handshake, so callers can run this step on either transport.
  async::Task<void> secure(const Url&) override { co_return; }
  tcp::socket& socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Transport> plain_transport(const asio::any_io_executor& strand) {
  return std::make_unique<PlainTransport>(strand);
}

}  // namespace platform::ws::detail
