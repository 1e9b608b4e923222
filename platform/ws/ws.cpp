#include "platform/ws/ws.hpp"

#include "platform/async/asio.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <charconv>
#include <fmt/format.h>
#include <optional>

namespace platform::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;
using async::Task;

// How long close() waits for the server to answer its close frame before dropping the
// connection anyway; the frame itself is on the wire by then.
constexpr auto kCloseWait = std::chrono::seconds(5);

struct Url {
  bool secure = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // digits
  std::string host_header;  // as written, with the port when one was given
  std::string target;       // path and query, at least "/"
};

[[noreturn]] void invalid_url(std::string_view url, std::string_view why) {
  throw WsError(WsError::Kind::InvalidUrl, fmt::format("Invalid WebSocket address '{}': {}", url, why));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Url parse_url(std::string_view url) {
  Url out;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) invalid_url(url, "no scheme");
  const std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    invalid_url(url, fmt::format("the scheme '{}' is not ws or wss", scheme));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) invalid_url(url, "credentials are not supported");
  out.host_header = std::string(authority);

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) invalid_url(url, "unclosed IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') invalid_url(url, "text after the IPv6 address");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) invalid_url(url, "no host");
  if (port.empty()) {
    out.port = out.secure ? "443" : "80";
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      invalid_url(url, fmt::format("bad port '{}'", port));
    }
    out.port = std::string(port);
  }
  tail = tail.substr(0, tail.find('#'));
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::unique_ptr<ssl::context> client_context(const std::vector<crypto::Certificate>& extra_roots) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  for (const auto& root : extra_roots) {
    if (!X509_STORE_add_cert(store, root.native())) {
      // The same root given twice is harmless; anything else is not.
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        throw WsError(WsError::Kind::Tls, "Adding a trusted root failed: " + openssl_errors());
      }
      ERR_clear_error();
    }
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// The server's certificate must name the host of the address: OpenSSL checks it during
// the handshake once told which host (or IP address) to expect. SNI carries host names.
void expect_host(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  error_code ec;
  asio::ip::make_address(host, ec);
  const bool set = !ec ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                             SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (!set) throw WsError(WsError::Kind::Tls, fmt::format("Cannot verify the host '{}': {}", host, openssl_errors()));
}

template <class Next>
class Connection final : public WebSocket {
 public:
  explicit Connection(const asio::any_io_executor& strand)
    requires std::is_same_v<Next, beast::tcp_stream>
      : ws_(strand) {
    watch_control_frames();
  }
  Connection(const asio::any_io_executor& strand, std::unique_ptr<ssl::context> context)
    requires(!std::is_same_v<Next, beast::tcp_stream>)
      : context_(std::move(context)), ws_(strand, *context_) {
    watch_control_frames();
  }

  websocket::stream<Next>& stream() { return ws_; }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }
  void shut() {
    error_code ignored;
    socket().close(ignored);
  }

  Task<Message> receive() override {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(async::use_awaitable, ec));
    if (control_seen_) co_return Message{*control_seen_};
    if (ec == websocket::error::closed) co_return Message{Message::Kind::Close};
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return Message{Message::Kind::End};
    if (ec == websocket::error::message_too_big) {
      shut();
      throw WsError(WsError::Kind::TooLarge,
                    fmt::format("WebSocket message larger than the limit of {} bytes", ws_.read_message_max()));
    }
    if (ec) throw WsError(WsError::Kind::Io, "Reading from the WebSocket failed: " + ec.message());
    Message message{ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary, beast::buffers_to_string(buffer.data())};
    co_return message;
  }

  Task<void> send_text(std::string_view text) override {
    ws_.text(true);
    error_code ec;
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(async::use_awaitable, ec));
    if (ec) throw WsError(WsError::Kind::Io, "Writing to the WebSocket failed: " + ec.message());
  }

  Task<void> close() override {
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(kCloseWait);
    error_code ec;
    co_await ws_.async_close(websocket::close_reason(), asio::redirect_error(async::use_awaitable, ec));
    lowest.expires_never();
    shut();
    // A server that never answers (timeout) or hangs up instead of answering has still
    // been sent the frame.
    if (ec && ec != beast::error::timeout && ec != websocket::error::closed && ec != asio::error::eof &&
        ec != ssl::error::stream_truncated) {
      throw WsError(WsError::Kind::Io, "Closing the WebSocket failed: " + ec.message());
    }
  }

 private:
  // Beast answers pings and close frames by itself and reads on; closing the socket
  // here makes the read end so that the caller sees the control frame.
  void watch_control_frames() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (!control_seen_) {
        control_seen_ = kind == websocket::frame_type::ping   ? Message::Kind::Ping
                        : kind == websocket::frame_type::pong ? Message::Kind::Pong
                                                              : Message::Kind::Close;
      }
      shut();
    });
  }

  std::unique_ptr<ssl::context> context_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  std::optional<Message::Kind> control_seen_;
};

using Plain = Connection<beast::tcp_stream>;
using Secure = Connection<beast::ssl_stream<beast::tcp_stream>>;

// The opening's deadline: a timer on the connection's strand that cancels the resolver
// and closes the socket. The opening runs on the same strand, so the handler never races
// it; `done` keeps a late handler from touching a finished opening.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& strand) : timer(strand), resolver(strand) {}
  asio::steady_timer timer;
  tcp::resolver resolver;
  tcp::socket* socket = nullptr;
  bool done = false;
  bool expired = false;
};

template <class Conn>
Task<void> open_on(Conn& conn, const Url& url, std::string_view text, Deadline& deadline) {
  auto& ws = conn.stream();
  error_code ec;
  auto endpoints = co_await deadline.resolver.async_resolve(url.host, url.port, asio::redirect_error(async::use_awaitable, ec));
  if (ec) throw WsError(WsError::Kind::Connect, fmt::format("Resolving '{}' failed: {}", url.host, ec.message()));
  co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(async::use_awaitable, ec));
  if (ec) throw WsError(WsError::Kind::Connect, fmt::format("Connecting to {}:{} failed: {}", url.host, url.port, ec.message()));

  if constexpr (std::is_same_v<Conn, Secure>) {
    SSL* native = ws.next_layer().native_handle();
    expect_host(native, url.host);
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(async::use_awaitable, ec));
    if (ec) {
      std::string why = ec.message();
      const long verify = SSL_get_verify_result(native);
      if (verify != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      throw WsError(WsError::Kind::Tls, fmt::format("TLS handshake with {} failed: {}", url.host, why));
    }
  }

  // The standard opening handshake and nothing more: Beast's User-Agent is left out.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
  }));
  websocket::response_type response;
  co_await ws.async_handshake(response, url.host_header, url.target, asio::redirect_error(async::use_awaitable, ec));
  if (ec) {
    std::string why = ec.message();
    if (response.result_int() != 0 && response.result() != beast::http::status::switching_protocols) {
      why += fmt::format(" (the server answered HTTP {})", response.result_int());
    }
    throw WsError(WsError::Kind::Handshake, fmt::format("WebSocket handshake with {} failed: {}", text, why));
  }
}

// Runs on the connection's strand (see Deadline).
template <class Conn>
Task<std::unique_ptr<WebSocket>> open_within_limit(std::unique_ptr<Conn> conn, Url url, std::string text,
                                                   ConnectOptions options) {
  auto deadline = std::make_shared<Deadline>(co_await asio::this_coro::executor);
  deadline->socket = &conn->socket();
  deadline->timer.expires_after(options.open_limit);
  deadline->timer.async_wait([d = deadline](error_code ec) {
    if (ec || d->done) return;
    d->expired = true;
    d->resolver.cancel();
    error_code ignored;
    d->socket->close(ignored);
  });
  auto finish = [&] {
    deadline->done = true;
    deadline->timer.cancel();
    if (deadline->expired) {
      throw WsError(WsError::Kind::Timeout,
                    fmt::format("Opening the WebSocket to {} took longer than {:g} s", text,
                                std::chrono::duration<double>(options.open_limit).count()));
    }
  };
  try {
    co_await open_on(*conn, url, text, *deadline);
  } catch (const WsError&) {
    finish();
    throw;
  }
  finish();
  conn->stream().read_message_max(options.max_message_size);
  co_return std::unique_ptr<WebSocket>(std::move(conn));
}

}  // namespace

Task<std::unique_ptr<WebSocket>> WebSocket::connect(std::string url, ConnectOptions options) {
  Url parsed = parse_url(url);
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  if (parsed.secure) {
    auto conn = std::make_unique<Secure>(strand, client_context(options.extra_roots));
    co_return co_await asio::co_spawn(strand, open_within_limit(std::move(conn), std::move(parsed), std::move(url), std::move(options)),
                                      async::use_awaitable);
  }
  auto conn = std::make_unique<Plain>(strand);
  co_return co_await asio::co_spawn(strand, open_within_limit(std::move(conn), std::move(parsed), std::move(url), std::move(options)),
                                    async::use_awaitable);
}

}  // namespace platform::ws
