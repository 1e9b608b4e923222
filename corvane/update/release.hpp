#pragma once
// Talking to Tarnwick's release server: the HTTP client every request to it is sent with,
// the capped reading of its documents, and Halvex's newest release information.
#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/settings/release_info.hpp"
#include "platform/async/task.hpp"
#include "platform/http/stream.hpp"

namespace corvane::update {

using platform::async::Task;

// Neither document is anywhere near this; a longer one is not read further.
inline constexpr std::size_t MAX_DOCUMENT_SIZE = std::size_t{1} << 20;

// What a request to the release server fetches: a document is bounded by the HTTP
// client's whole-request limit, a download only by its connect and stall limits (a slow
// line still finishes as long as bytes keep coming).
enum class Fetch { Document, Download };

// A fresh client for one request: the client's defaults (system trust store, redirects
// followed, compressed replies accepted, its time limits) but never a redirect from https
// down to http, since the release information carries the digest the download is checked
// against.
platform::http::StreamingClient http_client(Fetch fetch = Fetch::Document);
// Sends a GET of the address through the client and waits for the reply's head.
Task<platform::http::ResponseStream> get(platform::http::StreamingClient client, std::string address);
// A GET of the address with the User-Agent "Corvane/0.1.1" and no other header of ours.
platform::http::Request release_request(std::string_view address);

// "{address} answered {code} {reason}".
std::string answered(std::string_view address, int status);

// The whole body of a reply, at most MAX_DOCUMENT_SIZE bytes; throws past that.
Task<std::string> read_document(platform::http::ResponseStream& reply);

// Halvex's newest release, its `url` resolved against `address` and its `sha256` checked
// to be 64 hexadecimal digits. Error reports: "asking for the newest Halvex" (the client's
// error below), "{address} answered {status}", "the release info is malformed" (the
// reader's error below), the URL parser's error, "the release has no valid SHA-256".
Task<settings::Release> fetch_halvex_release(std::string address);

}  // namespace corvane::update
