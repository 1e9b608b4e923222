#pragma once
// The desktop portal's file chooser (org.freedesktop.portal.FileChooser.OpenFile) over a
// private session-bus connection: one modal "open one file" dialog, its answer read from
// the Request object's Response signal, and the file:// address it names turned into a
// local path.
//
//   auto answer = portal_open_file({.title = "Choose your .p12",
//                                   .filters = {{"Certificate", {"*.p12", "*.pfx"}}}});
//   if (answer.outcome == PortalOutcome::NoPortal) ...  // try another dialog program
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::dbus {

class Message;

// One entry of the dialog's filter list: its name and glob patterns ("*.p12").
struct PortalFilter {
  std::string name;
  std::vector<std::string> globs;
};

struct OpenFileRequest {
  // The window the dialog belongs to ("x11:1a00003", "wayland:HANDLE"), or "" for none.
  std::string parent_window;
  std::string title;
  std::vector<PortalFilter> filters;
  // How long OpenFile itself may take to answer with its request handle; the dialog
  // afterwards stays open for as long as the person needs.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(10);
};

enum class PortalOutcome {
  Chosen,     // `path` holds the local file
  Cancelled,  // the person closed the dialog (response 1) or it ended otherwise (2)
  Failed,     // the portal took the request but no file came of it; `text` says why
  NoPortal,   // no bus, or nobody serves the file chooser on it; `text` says which
};

struct PortalAnswer {
  PortalOutcome outcome = PortalOutcome::Failed;
  std::filesystem::path path;
  std::string text;
};

// Shows the dialog and blocks until it is answered, or until the portal leaves the bus.
PortalAnswer portal_open_file(const OpenFileRequest& request);

// What the Response signal of a request (u response, a{sv} results) answers: Chosen with
// the local path of the first of the "uris", Cancelled for responses 1 and 2, Failed
// otherwise. A signal of another shape throws DbusError.
PortalAnswer read_portal_response(const Message& signal);

// The object path the portal gives the request made with `token` by the connection whose
// unique name is `unique_name` (":1.42" → ".../request/1_42/TOKEN").
std::string portal_request_path(std::string_view unique_name, std::string_view token);

// The local path a file:// address names: only "file://" with an empty or "localhost"
// host and an absolute path; percent escapes decoded to the path's bytes (which need not
// be UTF-8). None for any other address, a bad escape, an escaped NUL, or a query or
// fragment.
std::optional<std::filesystem::path> file_uri_to_path(std::string_view uri);

}  // namespace platform::dbus
