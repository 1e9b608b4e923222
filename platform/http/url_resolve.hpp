#pragma once
// Addresses written relative to another one (a release document's "url", a fixed path on
// the release server's host), resolved the way a browser resolves a link, with libcurl's
// URL parser so that the result is exactly what a request later sends to.
#include <string_view>

#include "platform/http/url.hpp"

namespace platform::http {

// `reference` resolved against `base`: an absolute address stays as it is (normalised), a
// path, a bare name or a query is taken relative to `base` ("/x" keeps only its scheme,
// host and port). Throws HttpError (Builder, with the parser's complaint as cause) when
// the reference does not parse or the result is not an http or https address.
Url resolve_url(const Url& base, std::string_view reference);

}  // namespace platform::http
