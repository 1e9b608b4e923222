// The server side of RFC 6455 written out by hand: the opening handshake, frames from a
// client (masked, possibly fragmented, control frames in between) and frames to it.
#include "tests/fakes/fake_ws_server.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "tests/fakes/fake_ws_server_wire.hpp"

namespace fakes {

namespace {

namespace asio = boost::asio;
using namespace ws_wire;

// Checked before each read of the opening, so the buffer may pass this limit by the size of one
// read.
constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
// Applies to a single frame's length and also to the sum of a message's fragments.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// Control opcodes have bit 0x8 set, which is how read_frame() tells them from data frames.
enum Opcode : unsigned char { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string base64(const unsigned char* bytes, std::size_t size) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte, which resize()
  // cuts off again. A 20-byte SHA-1 digest needs 29 bytes here and leaves 28 characters.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Sec-WebSocket-Accept: the key with the protocol's GUID, SHA-1, base64.
std::string accept_value(const std::string& key) {
  const std::string material = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(material.data(), material.size(), digest, &size, EVP_sha1(), nullptr);
  return base64(digest, size);
}

// Searches all fields called `name`, splitting each at its commas, so "keep-alive, Upgrade"
// contains "upgrade". Both `name` and `token` must be passed in lower case: parse_opening() stores
// names that way, and only the header's value is lowered here.
bool has_token(const std::multimap<std::string, std::string>& headers, const std::string& name, std::string_view token) {
  auto [from, to] = headers.equal_range(name);
  for (auto it = from; it != to; ++it) {
    std::string_view value = it->second;
    while (!value.empty()) {
      const auto comma = value.find(',');
      if (lower(trim(value.substr(0, comma))) == token) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Gives the first field of that name; a missing field and an empty one look the same to the
// caller.
std::string header(const std::multimap<std::string, std::string>& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Whether `opening` is a WebSocket upgrade this server accepts: GET, the upgrade tokens,
// version 13 and a key of 16 bytes in base64.
bool is_upgrade(const Opening& opening) {
  // Sixteen bytes encode to 24 base64 characters, so the key is judged by its length and not
  // decoded.
  return opening.method == "GET" && has_token(opening.headers, "upgrade", "websocket") &&
         has_token(opening.headers, "connection", "upgrade") && header(opening.headers, "sec-websocket-version") == "13" &&
         header(opening.headers, "sec-websocket-key").size() == 24;
}

// The request line and header fields of `block` (without its empty line).
std::optional<Opening> parse_opening(std::string_view block) {
  Opening opening;
  auto line_end = block.find("\r\n");
  const std::string_view request_line = block.substr(0, line_end);
  const auto space = request_line.find(' ');
  const auto last_space = request_line.rfind(' ');
  // With fewer than two spaces there is no target between method and version. For "GET /chat
  // HTTP/1.1" the spaces are at 3 and 9, which makes the target the 5 characters from position 4.
  if (space == std::string_view::npos || last_space == space) return std::nullopt;
  opening.method = std::string(request_line.substr(0, space));
  opening.target = std::string(request_line.substr(space + 1, last_space - space - 1));
  // The block lacks its final line break, so the last field is the one for which find() gives
  // npos; it is still parsed before the loop ends. One line without a colon rejects the whole
  // opening.
  while (line_end != std::string_view::npos) {
    block.remove_prefix(line_end + 2);
    line_end = block.find("\r\n");
    const std::string_view line = block.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    opening.headers.emplace(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return opening;
}

struct Frame {
  bool fin = false;
  unsigned char opcode = 0;
  std::string payload;
};

// One client after its opening request. `ended_` stops further reading, while `gone_` means the
// socket was closed on this side and must not be used again; whatever sets `gone_` sets `ended_`
// too. It holds only a reference to the stream and lives in serve_opening()'s frame, so a handler
// must not keep the peer after it returns.
class Connection final : public WsPeer {
 public:
  explicit Connection(ByteStream& bytes) : bytes_(bytes) {}

  Task<bool> open(Opening opening) {
    // A client's first frames may arrive in the same read as its headers; those bytes are where
    // read_frame() has to start.
    in_ = std::move(opening.rest);
    if (!is_upgrade(opening)) {
      co_await bytes_.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_return false;
    }
    target_ = std::move(opening.target);
    headers_ = std::move(opening.headers);
    // The key is taken from headers_ because `opening` has been moved from by now. A failed write
    // returns false, and serve_opening() then skips the handler.
    co_return co_await bytes_.write(fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        accept_value(header(headers_, "sec-websocket-key"))));
  }

  // After the handler: answer the client's close frame, end TLS, then TCP once the
  // client has gone, so that nothing unread turns the FIN into a reset.
  Task<void> finish() {
    // Makes a second call harmless: close() runs finish() itself and serve_opening() calls it
    // again after the handler. It also leaves the endings made by drop(), reset() and linger() as
    // they are.
    if (gone_) co_return;
    if (client_closed_ && !close_sent_) co_await send_close();
    co_await bytes_.end_tls();
    error_code ignored;
    bytes_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_await linger();
  }

  Task<std::optional<std::string>> receive() override {
    // Joins fragments until a frame with FIN arrives, without telling the caller whether the
    // message was text or binary. Pings are answered only while a handler is waiting in here. Once
    // the stream has ended, each further call returns nothing at once.
    std::string message;
    bool in_message = false;
    while (!ended_) {
      std::optional<Frame> frame = co_await read_frame();
      if (!frame) break;
      switch (frame->opcode) {
        case Close:
          client_closed_ = true;
          if (frame->payload.size() >= 2) {
            // The code is big-endian: 0x03 0xE8 gives 1000. A close frame with a shorter payload
            // leaves the stored code untouched.
            client_close_code_ = static_cast<std::uint16_t>(static_cast<unsigned char>(frame->payload[0]) << 8 |
                                                            static_cast<unsigned char>(frame->payload[1]));
          }
          ended_ = true;
          // Leaves only the switch; it is `ended_` that stops the loop. The close frame is not
          // answered here, which lets a handler choose how the connection ends.
          break;
        case Ping:
          co_await send_frame(Pong, frame->payload);
          break;
        case Pong:
          break;
        case Text:
        case Binary:
        case Continuation:
          // The comparison is true in both bad cases: a continuation with no message begun, and a
          // new text or binary frame while one is unfinished.
          if (in_message == (frame->opcode != Continuation) || message.size() + frame->payload.size() > kMaxMessage) {
            ended_ = true;  // a broken fragment sequence or an oversized message
            break;
          }
          in_message = true;
          message += frame->payload;
          if (frame->fin) co_return message;
          break;
        default:
          ended_ = true;
      }
    }
    // Also covers the break after a failed read_frame(), so a later call does not try to read a
    // broken stream again.
    ended_ = true;
    co_return std::nullopt;
  }

  Task<void> send_text(std::string text) override { co_await send_frame(Text, text); }
  Task<void> send_binary(std::string bytes) override { co_await send_frame(Binary, bytes); }
  Task<void> ping() override { co_await send_frame(Ping, {}); }
  Task<void> close() override {
    // send_close() sets close_sent_, so finish() will not send a second close frame. Messages that
    // still arrive before the client's close are read and dropped.
    co_await send_close();
    for (;;) {
      // Named, not awaited in the condition (GCC 12: see platform/async/task.hpp).
      std::optional<std::string> message = co_await receive();
      if (!message) break;
    }
    co_await finish();
  }
  Task<void> send_close() override {
    close_sent_ = true;
    co_await send_frame(Close, {});
  }
  void drop() override {
    error_code ignored;
    // Ends TCP with neither a close frame nor a TLS close_notify.
    bytes_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    bytes_.socket().close(ignored);
    gone_ = ended_ = true;
  }
  void reset() override {
    error_code ignored;
    // With a linger time of zero, close() sends a reset in place of a FIN; the option therefore
    // has to be set before closing.
    bytes_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    bytes_.socket().close(ignored);
    gone_ = ended_ = true;
  }
  Task<void> linger() override {
    // Sends nothing and discards what the client writes until it leaves, and only then closes this
    // end.
    if (!gone_) co_await hold(bytes_);
    error_code ignored;
    bytes_.socket().close(ignored);
    gone_ = ended_ = true;
  }

 private:
  // Until `in_` holds `size` bytes; false when the connection ends first.
  Task<bool> fill(std::size_t size) {
    // No co_await inside || or && (GCC 12: see platform/async/task.hpp).
    while (in_.size() < size) {
      if (gone_) co_return false;
      // A read may bring more than was asked for; the surplus stays in in_ for the next frame.
      const bool more = co_await bytes_.read_some(in_);
      if (!more) co_return false;
    }
    co_return true;
  }

  // One frame from the client, unmasked; none at the end or on a protocol error (an
  // unmasked frame, reserved bits, a long or fragmented control frame).
  Task<std::optional<Frame>> read_frame() {
    if (!co_await fill(2)) co_return std::nullopt;
    const auto b0 = static_cast<unsigned char>(in_[0]);
    const auto b1 = static_cast<unsigned char>(in_[1]);
    Frame frame{(b0 & 0x80) != 0, static_cast<unsigned char>(b0 & 0x0f), {}};
    std::uint64_t length = b1 & 0x7f;
    std::size_t at = 2;
    // Length values 126 and 127 announce a 2-byte or 8-byte big-endian length after the first two
    // bytes. A payload of 300 bytes comes as 126, 0x01, 0x2C, and 1 * 256 + 44 gives 300.
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extended) {
      if (!co_await fill(2 + extended)) co_return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = length << 8 | static_cast<unsigned char>(in_[2 + i]);
      at += extended;
    }
    const bool control = (frame.opcode & 0x8) != 0;
    // The length is checked before the payload is awaited, so a claimed 64-bit size can neither
    // overflow the sum below nor make the buffer grow without bound.
    if ((b0 & 0x70) || !(b1 & 0x80) || length > kMaxMessage || (control && (length > 125 || !frame.fin))) {
      co_return std::nullopt;
    }
    if (!co_await fill(at + 4 + length)) co_return std::nullopt;
    // The mask key follows the length field, so `at` is 2, 4 or 10 here. Payload byte i is XORed
    // with key byte i % 4.
    const std::string key = in_.substr(at, 4);
    frame.payload = in_.substr(at + 4, length);
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
    // Removed only once the key and payload are copied out; the next frame then starts at index 0.
    in_.erase(0, at + 4 + length);
    co_return frame;
  }

  Task<void> send_frame(unsigned char opcode, std::string_view payload) {
    // 0x80 is the FIN bit: each message goes out as one unfragmented frame. The mask bit in the
    // second byte stays clear, as the protocol requires from a server.
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const std::size_t size = payload.size();
    if (size < 126) {
      frame += static_cast<char>(size);
    } else {
      // The shortest length form is used, as the protocol demands: 200 bytes are written as 126,
      // 0x00, 0xC8, and from 65536 on the 8-byte form follows 127.
      const int extended = size < 65536 ? 2 : 8;
      frame += static_cast<char>(extended == 2 ? 126 : 127);
      for (int i = extended - 1; i >= 0; --i) frame += static_cast<char>((size >> (8 * i)) & 0xff);
    }
    frame += payload;
    // A handler may still send after drop() or reset(); the frame is then discarded without
    // touching the closed socket.
    if (gone_) {
      ended_ = true;
      co_return;
    }
    const bool written = co_await bytes_.write(std::move(frame));
    if (!written) ended_ = true;
  }

  ByteStream& bytes_;
  std::string in_;          // read, not yet taken as frames
  bool ended_ = false;      // nothing more is read: closed by the client, broken or gone
  bool close_sent_ = false;
  bool gone_ = false;       // the connection was ended here
};

Task<void> run_handler(WsPeer& peer, const WsPeer::Handler& handler) {
  try {
    // Swallowing the exception lets serve_opening() go on to finish(), so the client still gets an
    // orderly end.
    co_await handler(peer);
  } catch (const std::exception&) {
    // A handler that fails ends its connection; the test sees what the client saw.
  }
}

}  // namespace

namespace ws_wire {

Task<void> serve_opening(ByteStream& bytes, Opening opening, const WsPeer::Handler& handler) {
  // The caller has already read and parsed the request; serve_stream() is one such caller.
  Connection peer(bytes);
  if (!co_await peer.open(std::move(opening))) co_return;
  co_await run_handler(peer, handler);
  co_await peer.finish();
}

Task<void> serve_stream(ByteStream& bytes, const WsPeer::Handler& handler) {
  std::string received;
  std::size_t end = std::string::npos;
  // The whole buffer is searched after each read, so an empty line split between two reads is
  // still found.
  while ((end = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > kMaxHeaderBlock) co_return;
    const bool more = co_await bytes.read_some(received);
    if (!more) co_return;
  }
  std::optional<Opening> opening = parse_opening(std::string_view(received).substr(0, end));
  if (!opening) co_return;
  // Skips the 4 bytes of the empty line; anything behind them is already WebSocket data and goes
  // to open().
  opening->rest = received.substr(end + 4);
  co_await serve_opening(bytes, std::move(*opening), handler);
}

Task<void> hold(ByteStream& bytes) {
  // Emptied after each read, so a client that keeps sending does not fill memory.
  std::string sink;
  while (co_await bytes.read_some(sink)) sink.clear();
}

}  // namespace ws_wire

FakeWsServer::FakeWsServer(WsPeer::Handler handler, FakeWsServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)), acceptor_(io_) {}

std::unique_ptr<FakeWsServer> FakeWsServer::start(WsPeer::Handler handler, FakeWsServerOptions options) {
  std::unique_ptr<FakeWsServer> server(new FakeWsServer(std::move(handler), std::move(options)));
  if (server->options_.tls) server->tls_context_ = tls_context(*server->options_.tls);
  // Port 0 lets the system pick a free port, which can be read back only after bind().
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  server->acceptor_.open(endpoint.protocol());
  server->acceptor_.set_option(tcp::acceptor::reuse_address(true));
  server->acceptor_.bind(endpoint);
  server->acceptor_.listen();
  server->port_ = server->acceptor_.local_endpoint().port();
  // The accept loop is queued before the thread starts, since run() would return at once without
  // work. The thread's raw pointer stays valid because the destructor joins it.
  asio::co_spawn(server->io_, server->accept_loop(), asio::detached);
  server->thread_ = std::thread([s = server.get()] { s->io_.run(); });
  return server;
}

FakeWsServer::~FakeWsServer() {
  // The thread must be stopped and joined before the members go away, as its coroutines use them.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeWsServer::url(std::string_view path) const {
  // With TLS the URL names localhost, so the server's certificate has to cover that name;
  // tls_server_identity() can issue one. The path is appended unchanged and needs its own leading
  // slash.
  return options_.tls ? fmt::format("wss://localhost:{}{}", port_, path) : fmt::format("ws://127.0.0.1:{}{}", port_, path);
}

std::size_t FakeWsServer::accepted_connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t FakeWsServer::finished_handlers() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

Task<void> FakeWsServer::accept_loop() {
  for (;;) {
    error_code ec;
    // redirect_error turns a failed accept into a value, so the loop ends quietly instead of
    // throwing.
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
    }
    if (options_.stall_handshake) {
      // Keeping the socket holds the connection open with no answer; destroying it would close it.
      // Such a connection counts as accepted but not as finished.
      stalled_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      continue;
    }
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

Task<void> FakeWsServer::serve(tcp::socket socket) {
  try {
    if (tls_context_) {
      co_await serve_tls(tls_context_, std::move(socket), handler_);
    } else {
      StreamBytes<tcp::socket, false> bytes(socket, socket);
      co_await serve_stream(bytes, handler_);
    }
  } catch (const std::exception&) {
  }
  // Reached after an exception as well, so connections whose handshake failed and whose handler
  // never ran are counted too. No suspension follows while the lock is held.
  std::lock_guard lock(mutex_);
  ++finished_;
}

// Each entry pairs a description with a handler that leaves the connection in an unusual way. They
// end in drop(), reset() or linger(), which set `gone_`, so the finish() that follows cannot tidy
// up the ending. close_seen is static so that the lambdas can use it without capturing anything.
std::vector<WsEnding> rude_endings() {
  // Reads until the client's close frame (or its going).
  static constexpr auto close_seen = [](WsPeer& peer) -> Task<void> {
    for (;;) {
      std::optional<std::string> message = co_await peer.receive();
      if (!message) co_return;
    }
  };
  return {
      {"close frame, then FIN without close_notify",
       [](WsPeer& peer) -> Task<void> {
         co_await close_seen(peer);
         co_await peer.send_close();
         peer.drop();
       }},
      {"FIN without a close frame",
       [](WsPeer& peer) -> Task<void> {
         co_await close_seen(peer);
         peer.drop();
       }},
      {"reset after the close frame",
       [](WsPeer& peer) -> Task<void> {
         co_await close_seen(peer);
         co_await peer.send_close();
         peer.reset();
       }},
      {"silence", [](WsPeer& peer) -> Task<void> { co_await peer.linger(); }},
      {"close frame and FIN before the client's",
       [](WsPeer& peer) -> Task<void> {
         // Sends first and reads nothing, so the client sees the close without having asked for
         // it.
         co_await peer.send_close();
         peer.drop();
       }},
  };
}

Identity tls_server_identity(const Identity& ca, const std::string& host) {
  CertificateRequest request;
  request.subject_cn = host;
  request.extended_key_usage = "serverAuth";
  // For localhost the loopback address is listed too, so clients may connect by name or by IP.
  // Another host gets only its DNS entry, such as "DNS:example.test".
  request.subject_alt_name = host == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + host;
  return issue(ca, request);
}

}  // namespace fakes
