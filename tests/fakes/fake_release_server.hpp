#pragma once
// Tarnwick's release server on loopback (plain HTTP, on FakeHttpServer): Halvex's release
// document at "/api/v1/halvex/latest", Corvane's at "/api/v1/corvane/latest", and any
// file or scripted reply at a path. Replies are written by hand on the raw connection, so a
// test can send a body in pieces with pauses, cut it short, or say more than it sends.
//
//   fakes::FakeReleaseServer server;
//   server.serve_file("/Halvex-2.0.ipa", ipa_bytes);
//   server.set_halvex_release({.version = "2.0", .url = "Halvex-2.0.ipa",
//                              .sha256 = fakes::sha256_hex(ipa_bytes), .size = ipa_bytes.size()});
//   ... fetch server.halvex_url() ...
//   EXPECT_EQ(*server.requests().at(0).header("User-Agent"), "Corvane/0.1.1");
//
// Everything can be replaced between requests (the latest call for a path wins); every
// request is recorded. The documents are written with nlohmann-json here, apart from the
// program's readers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/fake_http_server.hpp"

namespace fakes {

// A reply as the server writes it.
struct ScriptedReply {
  enum class Framing { Length, Chunked };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Written one after the other, each as it is (Length) or as one chunk (Chunked).
  std::vector<std::string> pieces;
  // Waited before every piece after the first.
  std::chrono::milliseconds pause{0};
  Framing framing = Framing::Length;
  // Length framing: the Content-Length sent; more than the pieces hold makes a body cut
  // short. None: the pieces' total.
  std::optional<std::uint64_t> content_length;
  // Chunked framing: the final empty chunk is left out (the body is cut short).
  bool omit_last_chunk = false;

  static ScriptedReply body(int status, std::string body);
  static ScriptedReply redirect(std::string location, int status = 302);
};

// Halvex's release document, written with its five members in this order.
struct HalvexRelease {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string notes;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(const std::string& bytes);

class FakeReleaseServer {
 public:
  static constexpr const char* kHalvexPath = "/api/v1/halvex/latest";
  static constexpr const char* kCorvanePath = "/api/v1/corvane/latest";

  FakeReleaseServer();
  ~FakeReleaseServer();
  FakeReleaseServer(const FakeReleaseServer&) = delete;
  FakeReleaseServer& operator=(const FakeReleaseServer&) = delete;

  // "http://127.0.0.1:PORT" (no trailing slash); halvex_url() is it with kHalvexPath.
  std::string base_url() const;
  std::string halvex_url() const;
  FakeHttpServer& server() { return *server_; }

  // The Halvex document as JSON with the five members in order.
  void set_halvex_release(const HalvexRelease& release);
  // Corvane's document: `page` and one download per (platform key, version).
  void set_corvane_latest(const std::string& page, const std::vector<std::pair<std::string, std::string>>& downloads);
  // Any reply at a path (a document's raw text, a status, a redirect, a scripted body).
  void serve(const std::string& path, ScriptedReply reply);
  // A file's bytes with status 200 and its length.
  void serve_file(const std::string& path, std::string bytes);
  void serve_file(const std::string& path, std::span<const std::uint8_t> bytes);

  std::vector<HttpRequestRecord> requests() const { return server_->requests(); }
  // The recorded requests for one path (the target without its query).
  std::vector<HttpRequestRecord> requests_for(const std::string& path) const;

 private:
  struct Routes;
  std::unique_ptr<FakeHttpServer> server_;
  std::shared_ptr<Routes> routes_;
};

}  // namespace fakes
