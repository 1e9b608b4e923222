/*
 * Builds the what() text of an HttpError once, at construction, from its kind, address and status.
 * display finds the kind's lead text in a table, adds the status class and reason for a Status
 * error, and ends with the address unless that is empty. The reason comes from reason_phrase, a
 * second table lookup that callers can also use by itself.
 */
#include "platform/http/error.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace platform::http {
namespace {

struct KindRow {
  HttpError::Kind kind;
  std::string_view text;  // " for url (...)" follows when an address is known
};

// Needs a row for each enumerator of HttpError::Kind: a kind without one leaves the lead text in
// display empty. A new row also means raising the array's size.
constexpr std::array<KindRow, 8> kKinds{{
    {HttpError::Kind::Builder, "builder error"},
    {HttpError::Kind::Request, "error sending request"},
    {HttpError::Kind::Redirect, "error following redirect"},
    {HttpError::Kind::Status, "HTTP status"},  // + " client|server error (code reason)"
    {HttpError::Kind::Body, "request or response body error"},
    {HttpError::Kind::Decode, "error decoding response body"},
    {HttpError::Kind::InvalidHeaderName, "invalid HTTP header name"},
    {HttpError::Kind::InvalidHeaderValue, "failed to parse header value"},
}};

// Status with 404 and the address u gives "HTTP status client error (404 Not Found) for url (u)".
std::string display(HttpError::Kind kind, const std::string& url, int status) {
  std::string text;
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) text = row.text;
  }
  // Whatever is below 500 reads as a client error, so the wording relies on the status being 400
  // to 599.
  if (kind == HttpError::Kind::Status) {
    text += fmt::format(" {} error ({} {})", status < 500 ? "client" : "server", status, reason_phrase(status));
  }
  if (!url.empty()) text += fmt::format(" for url ({})", url);
  return text;
}

}  // namespace

// The base class is initialised before the members, so display still sees the full url before it
// is moved into url_.
HttpError::HttpError(Kind kind, std::string url, int status)
    : std::runtime_error(display(kind, url, status)), kind_(kind), url_(std::move(url)), status_(status) {}

// The views point at string literals and stay valid for the whole run. A code not listed, such as
// 418, gets the fallback text.
std::string_view reason_phrase(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {206, "Partial Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "<unknown status code>";
}

}  // namespace platform::http
