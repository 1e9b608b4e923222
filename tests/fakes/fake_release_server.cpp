/*
 * Keeps a table of scripted replies by path and writes them as raw HTTP bytes on the connection.
 * The file and document setters all go through serve(), which stores the reply and registers a
 * handler the first time a path is seen. On a request the handler copies the current reply out of
 * the table, turns it into byte runs and writes them in order. The table has its own mutex because
 * a test may replace a reply while the server is answering.
 */
#include "tests/fakes/fake_release_server.hpp"

#include <openssl/sha.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_http_takeover.hpp"

namespace fakes {

namespace asio = boost::asio;
using platform::async::Task;
using platform::async::use_awaitable;

// Held by shared_ptr both in the server object and in the route handlers, so a handler that is
// still running keeps the table alive.
struct FakeReleaseServer::Routes {
  std::mutex mutex;
  std::map<std::string, ScriptedReply> replies;  // by path

  std::optional<ScriptedReply> find(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = replies.find(path);
    if (it == replies.end()) return std::nullopt;
    // Returns a copy, so replacing the reply later does not disturb one that is being written.
    return it->second;
  }
};

namespace {

std::string head_of(const ScriptedReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.framing == ScriptedReply::Framing::Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    std::uint64_t total = 0;
    for (const auto& piece : reply.pieces) total += piece.size();
    // Pieces of 3 and 4 bytes give 7. With content_length set to 10 the head promises three bytes
    // that are not sent, and the client sees a short body.
    head += "Content-Length: " + std::to_string(reply.content_length.value_or(total)) + "\r\n";
  }
  return head + "Connection: close\r\n\r\n";
}

std::string chunk(const std::string& piece) {
  char size[32];
  // The size line is hexadecimal: a 26-byte piece becomes "1a", CRLF, the 26 bytes, CRLF.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

// The whole reply as the byte runs written one after the other. Built outside the
// coroutine, which then only writes named strings (GCC 12: see platform/async/task.hpp).
std::vector<std::string> runs_of(const ScriptedReply& reply) {
  const bool chunked = reply.framing == ScriptedReply::Framing::Chunked;
  // The head is run 0, so the first piece sent is run 1 and the pauses in write_reply start at run
  // 2.
  std::vector<std::string> runs{head_of(reply)};
  for (const std::string& piece : reply.pieces) {
    // Chunked framing never sends an empty chunk mid-body: that would end it.
    if (chunked && piece.empty()) continue;
    runs.push_back(chunked ? chunk(piece) : piece);
  }
  // The end marker joins the last run instead of forming its own, so no pause precedes it. With no
  // pieces it is appended to the head, which is why back() is valid here.
  if (chunked && !reply.omit_last_chunk) runs.back() += "0\r\n\r\n";
  return runs;
}

Task<void> write_reply(Takeover::Plain& stream, const ScriptedReply& reply) {
  // Lives in the coroutine frame for the whole write, as the asio buffers below only point into
  // these strings.
  const std::vector<std::string> runs = runs_of(reply);
  boost::system::error_code ec;
  asio::steady_timer timer(stream.get_executor());
  // Write errors land in ec instead of throwing, so a client that hangs up early just ends the
  // loop.
  for (std::size_t i = 0; i < runs.size() && !ec; ++i) {
    // The head goes with no pause; each piece after the first waits.
    if (i > 1 && reply.pause.count() > 0) {
      timer.expires_after(reply.pause);
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    const std::string& run = runs[i];
    co_await asio::async_write(stream, asio::buffer(run), asio::redirect_error(use_awaitable, ec));
  }
  // Closes the sending side, so a client still waiting for promised bytes reads end of stream. The
  // ec overload keeps this from throwing when the peer is already gone.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace

ScriptedReply ScriptedReply::body(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.pieces.push_back(std::move(body));
  return reply;
}

// Has no pieces, so the head carries "Content-Length: 0".
ScriptedReply ScriptedReply::redirect(std::string location, int status) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: byte 0xaf gives "a" then "f", and the 32-byte digest gives 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

FakeReleaseServer::FakeReleaseServer() : server_(FakeHttpServer::start()), routes_(std::make_shared<Routes>()) {}

FakeReleaseServer::~FakeReleaseServer() = default;

std::string FakeReleaseServer::base_url() const { return server_->base_url(); }
std::string FakeReleaseServer::halvex_url() const { return base_url() + kHalvexPath; }

void FakeReleaseServer::serve(const std::string& path, ScriptedReply reply) {
  bool fresh;
  {
    std::lock_guard lock(routes_->mutex);
    // Must be read before the assignment below, which creates the entry.
    fresh = !routes_->replies.contains(path);
    routes_->replies[path] = std::move(reply);
  }
  if (!fresh) return;
  // The reply is looked up per request, so a later serve() for the path replaces it.
  server_->route_takeover("", path, [routes = routes_, path](std::shared_ptr<Takeover> t) -> Task<void> {
    // Paths are not removed from the table, so the 404 is a fallback. The local copy outlives the
    // awaited write, which takes it by reference. std::get throws if the connection is TLS.
    const ScriptedReply reply = routes->find(path).value_or(ScriptedReply::body(404, "gone"));
    co_await write_reply(std::get<Takeover::Plain>(t->stream), reply);
  });
}

void FakeReleaseServer::serve_file(const std::string& path, std::string bytes) {
  serve(path, ScriptedReply::body(200, std::move(bytes)));
}

void FakeReleaseServer::serve_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  serve_file(path, std::string(bytes.begin(), bytes.end()));
}

void FakeReleaseServer::set_halvex_release(const HalvexRelease& release) {
  // ordered_json keeps the members as listed; the default json type would sort them by name.
  nlohmann::ordered_json doc = {{"version", release.version},
                                {"url", release.url},
                                {"sha256", release.sha256},
                                {"size", release.size},
                                {"notes", release.notes}};
  ScriptedReply reply = ScriptedReply::body(200, doc.dump());
  reply.headers.emplace_back("Content-Type", "application/json");
  serve(kHalvexPath, std::move(reply));
}

void FakeReleaseServer::set_corvane_latest(const std::string& page,
                                           const std::vector<std::pair<std::string, std::string>>& downloads) {
  // The explicit object makes an empty download list come out as {} rather than null. A key given
  // twice keeps its last version.
  nlohmann::ordered_json doc = {{"page", page}, {"downloads", nlohmann::ordered_json::object()}};
  for (const auto& [key, version] : downloads) doc["downloads"][key] = {{"version", version}};
  ScriptedReply reply = ScriptedReply::body(200, doc.dump());
  reply.headers.emplace_back("Content-Type", "application/json");
  serve(kCorvanePath, std::move(reply));
}

std::vector<HttpRequestRecord> FakeReleaseServer::requests_for(const std::string& path) const {
  std::vector<HttpRequestRecord> out;
  for (auto& r : server_->requests()) {
    if (r.path() == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace fakes
