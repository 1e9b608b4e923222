#include "tests/fakes/endless_body.hpp"

#include <cstdio>

#include "tests/fakes/fake_http_takeover.hpp"

#include <boost/asio/redirect_error.hpp>

namespace fakes {
namespace {

namespace asio = boost::asio;
using platform::async::Task;
using platform::async::use_awaitable;

template <class Stream>
Task<void> write_endlessly(Stream& stream, std::string head, std::string chunk) {
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
  while (!ec) co_await asio::async_write(stream, asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
}

// Owns everything it uses: the route's handler may go while the body is written.
Task<void> answer_endlessly(std::shared_ptr<Takeover> t, std::string head, std::string chunk) {
  if (auto* plain = std::get_if<Takeover::Plain>(&t->stream)) {
    co_await write_endlessly(*plain, std::move(head), std::move(chunk));
  } else {
    co_await write_endlessly(std::get<Takeover::Tls>(t->stream), std::move(head), std::move(chunk));
  }
}

}  // namespace

TakeoverHandler endless_body(std::string piece, std::string content_type) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  // The chunks go out some 16 KiB to a write, as a server's buffered writes do. One small
  // chunk to a write would hold a one-byte piece to some 130 KB of body a second: the fake,
  // not the client, would set the pace, and a time limit would end the reply before its
  // reader's size limit could.
  const std::string one = size + piece + "\r\n";
  std::string chunk;
  while (chunk.size() < 16 * 1024) chunk += one;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  return [head, chunk](std::shared_ptr<Takeover> t) { return answer_endlessly(std::move(t), head, chunk); };
}

}  // namespace fakes
