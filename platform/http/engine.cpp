#include "platform/http/engine.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "platform/http/body_stream.hpp"
#include "platform/http/error.hpp"
#include "platform/http/header_line.hpp"

namespace platform::http::detail {

// ---- one transfer ----

using Clock = std::chrono::steady_clock;

// The limits the transfer thread keeps itself (curl keeps only the connect limit), so that
// the error names the one that ended the transfer.
enum class OwnLimit { None, Stall, Head, Total, LowSpeed };

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  crypto::SecretString request_body;  // wiped with the transfer
  Url url;
  bool follow = true;
  std::string system_roots;  // the system's CA file, for a client with roots of its own
  std::shared_ptr<BodyStream> stream;
  bool refuse_downgrade = false;

  // The bounds of the transfer. The clocks run on the transfer thread. Every byte moved
  // either way restarts the stall clock, and it stands still while a stream is paused.
  TimeLimits limits;
  Clock::time_point started{};
  Clock::time_point last_activity{};
  curl_off_t uploaded = 0;
  // The low-speed window, from the final head on: its start and curl's byte count then. A
  // window that moved enough starts the next; a pause starts it again on resume.
  Clock::time_point window_start{};
  curl_off_t window_base = 0;
  bool curl_paused = false;  // on_body held a piece back until the reader takes what waits
  OwnLimit fired = OwnLimit::None;

  // The header block being received; the last one is the final reply's.
  int block_status = 0;
  HeaderMap block_headers;
  bool final_headers = false;  // the final reply's header block is complete
  bool saw_redirect = false;
  bool refused_downgrade = false;
  char error_text[CURL_ERROR_SIZE] = {};

  bool abandoned() const { return stream->cancelled.load(std::memory_order_acquire); }

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

void TransferDeleter::operator()(Transfer* t) const { delete t; }

namespace {

// What curl counted of the transfer either way, as it came off the wire.
curl_off_t curl_counted_bytes(CURL* easy) {
  curl_off_t down = 0, up = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
  return down + up;
}

void start_low_speed_window(Transfer& t, Clock::time_point now) {
  t.window_start = now;
  t.window_base = curl_counted_bytes(t.easy);
}

// A time limit of the client ended the transfer; the text names the limit.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the redirect just received leads from an https address to a plain http one.
bool is_downgrade(const Transfer& t) {
  char* current = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
  if (!current || std::string_view(current).substr(0, 6) != "https:") return false;
  const std::string* location = t.block_headers.get("location");
  if (!location) return false;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK) return true;
  if (curl_url_set(u.get(), CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return false;
  const bool plain = std::string_view(scheme) == "http";
  curl_free(scheme);
  return plain;
}

Version version_of(long v);

// What curl knows of the reply being received: its status, version and address.
struct Head {
  int status = 0;
  Version version = Version::Unknown;
  Url url;
};

Head head_of(const Transfer& t) {
  long status = 0, version = 0;
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  Url url = t.url;
  try {
    if (effective) url = Url::parse(effective);
  } catch (const HttpError&) {
  }
  return {static_cast<int>(status), version_of(version), std::move(url)};
}

// The final reply's head, for the task that waits on the transfer.
void publish_head(Transfer& t) {
  Head head = head_of(t);
  std::lock_guard lock(t.stream->mutex);
  if (t.stream->head_ready) return;  // the blank line after trailers
  t.stream->status = head.status;
  t.stream->version = head.version;
  t.stream->url = std::move(head.url);
  t.stream->headers = t.block_headers;
  t.stream->head_ready = true;
  t.stream->wake_locked();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_activity = Clock::now();
  const std::size_t n = size * count;
  const HeaderLine line = read_header_line(std::string_view(data, n));
  if (line.kind == HeaderLine::Kind::Status) {
    t.block_headers = HeaderMap();
    t.final_headers = false;
    t.block_status = line.status;
  } else if (line.kind == HeaderLine::Kind::End) {
    const bool redirect =
        t.follow && t.block_status >= 300 && t.block_status < 400 && t.block_headers.contains("location");
    t.saw_redirect = t.saw_redirect || redirect;
    t.final_headers = !redirect && t.block_status >= 200;
    if (redirect && t.refuse_downgrade && is_downgrade(t)) {
      t.refused_downgrade = true;
      return 0;  // ends the transfer before curl follows
    }
    if (t.final_headers) {
      start_low_speed_window(t, t.last_activity);
      publish_head(t);
    }
  } else if (line.kind == HeaderLine::Kind::Field) {
    t.block_headers.append_received(line.name, line.value);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_activity = Clock::now();
  const std::size_t n = size * count;
  BodyStream& s = *t.stream;
  std::lock_guard lock(s.mutex);
  // Held back by curl and delivered again on resume.
  if (!s.buffer.empty() && s.buffer.size() + n > kStreamBuffer) {
    s.paused = true;
    t.curl_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  s.buffer.insert(s.buffer.end(), data, data + n);
  s.wake_locked();
  return n;
}

// Request bytes leave through curl's own buffers; their count is all the stall clock sees.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  if (uploaded != t.uploaded) {
    t.uploaded = uploaded;
    t.last_activity = Clock::now();
  }
  return 0;
}

// The system's roots beside a client's own. Curl took the client's roots as its CA blob,
// which stands in for the system's file; the file joins them here.
CURLcode add_system_roots(CURL*, void* ssl_ctx, void* user) {
  const auto& file = *static_cast<const std::string*>(user);
  if (file.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const bool loaded = X509_STORE_load_file(store, file.c_str()) == 1;
  ERR_clear_error();  // a root the store already holds is not a failure
  return loaded ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

[[noreturn]] void builder_failure(const std::string& why) {
  try {
    throw std::runtime_error(why);
  } catch (...) {
    std::throw_with_nested(HttpError(HttpError::Kind::Builder));
  }
}

template <class T>
void set(CURL* easy, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) builder_failure(std::string("curl refused an option: ") + curl_easy_strerror(rc));
}

// "30 s", or "250 ms" for a limit that is no whole number of seconds.
std::string shown(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::string own_limit_text(const Transfer& t) {
  const TimeLimits& l = t.limits;
  switch (t.fired) {
    case OwnLimit::Stall: return "timed out: no data for " + shown(l.stall);
    case OwnLimit::Head: return "timed out: no reply headers within " + shown(l.head);
    case OwnLimit::Total: return "timed out: no complete reply within " + shown(*l.total);
    case OwnLimit::LowSpeed:
      return fmt::format("timed out: slower than {} bytes/s for {}", l.low_speed.bytes_per_second, shown(l.low_speed.window));
    case OwnLimit::None: break;
  }
  return "timed out";
}

// curl's explanation and, for a refused certificate chain, the TLS library's reason below.
[[noreturn]] void throw_curl_error(CURLcode code, const Transfer& t) {
  std::string curl_text = curl_easy_strerror(code);
  if (t.error_text[0]) curl_text += std::string(" (") + t.error_text + ")";
  long verify = X509_V_OK;
  if (code == CURLE_PEER_FAILED_VERIFICATION) curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  if (verify != X509_V_OK) {
    try {
      throw TlsVerifyError(X509_verify_cert_error_string(verify));
    } catch (...) {
      std::throw_with_nested(CurlError(code, curl_text));
    }
  }
  throw CurlError(code, curl_text);
}

// Why the transfer failed, as the cause below the HTTP error: a limit of ours by name,
// else curl's own account.
[[noreturn]] void throw_cause(CURLcode code, const Transfer& t) {
  if (t.fired != OwnLimit::None) throw TimeoutError(own_limit_text(t));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // The one clock curl keeps.
    try {
      throw_curl_error(code, t);
    } catch (...) {
      std::throw_with_nested(TimeoutError("timed out connecting to the server (limit " + shown(t.limits.connect) + ")"));
    }
  }
  throw_curl_error(code, t);
}

// The HTTP error of a failed transfer, its cause below it.
std::exception_ptr transfer_error(HttpError::Kind kind, const std::string& url, CURLcode code, const Transfer& t) {
  try {
    try {
      throw_cause(code, t);
    } catch (...) {
      std::throw_with_nested(HttpError(kind, url));
    }
  } catch (...) {
    return std::current_exception();
  }
}

Version version_of(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return Version::Http10;
    case CURL_HTTP_VERSION_1_1: return Version::Http11;
    case CURL_HTTP_VERSION_2_0: return Version::Http2;
    case CURL_HTTP_VERSION_3: return Version::Http3;
    default: return Version::Unknown;
  }
}

std::exception_ptr downgrade_error(const Transfer& t) {
  try {
    try {
      throw std::runtime_error("redirect from https to http refused");
    } catch (...) {
      std::throw_with_nested(HttpError(HttpError::Kind::Redirect, t.url.str()));
    }
  } catch (...) {
    return std::current_exception();
  }
}

// Why the transfer that ended with `code` failed, or none. Before the final head the
// request failed; after it, the body broke off.
std::exception_ptr end_error(const Transfer& t, CURLcode code, bool head_ready, const Url& reply_url) {
  if (t.refused_downgrade) return downgrade_error(t);
  if (code != CURLE_OK && !t.final_headers) {
    auto kind = t.saw_redirect ? HttpError::Kind::Redirect : HttpError::Kind::Request;
    return transfer_error(kind, t.url.str(), code, t);
  }
  if (!head_ready) return transfer_error(HttpError::Kind::Request, t.url.str(), code == CURLE_OK ? CURLE_GOT_NOTHING : code, t);
  if (code == CURLE_OK) return nullptr;
  auto kind = code == CURLE_BAD_CONTENT_ENCODING ? HttpError::Kind::Decode : HttpError::Kind::Body;
  return transfer_error(kind, reply_url.str(), code, t);
}

// Ends the stream, with `error` unless the body came whole. curl has let go of the
// transfer by now, so the request body (it may carry a secret) is wiped before the task
// hears of the end.
void end_with(Transfer& t, std::exception_ptr error) {
  t.request_body.clear();
  std::lock_guard lock(t.stream->mutex);
  t.stream->ended = true;
  t.stream->error = error;
  t.stream->wake_locked();
}

// Ends the stream with what the transfer came to. Only this thread writes the head, so
// it reads it without the lock.
void finish(Transfer& t, CURLcode code) { end_with(t, end_error(t, code, t.stream->head_ready, t.stream->url)); }

void fail_stopped(Transfer& t) {
  try {
    try {
      throw std::runtime_error("the HTTP client was shut down");
    } catch (...) {
      std::throw_with_nested(HttpError(HttpError::Kind::Request, t.url.str()));
    }
  } catch (...) {
    end_with(t, std::current_exception());
  }
}

// The limit of the thread's own that `t` has passed by `now`, if any. The whole request
// and the head are bounded whatever the reader does; the stall and the rate are the
// server's only while the stream is not paused.
OwnLimit passed_limit(Transfer& t, Clock::time_point now) {
  const TimeLimits& l = t.limits;
  if (l.total && now - t.started >= *l.total) return OwnLimit::Total;
  if (!t.final_headers && now - t.started >= l.head) return OwnLimit::Head;
  if (t.curl_paused) return OwnLimit::None;
  if (now - t.last_activity >= l.stall) return OwnLimit::Stall;
  if (t.final_headers && now - t.window_start >= l.low_speed.window) {
    const auto wanted = static_cast<curl_off_t>(l.low_speed.bytes_per_second) * l.low_speed.window.count() / 1000;
    if (curl_counted_bytes(t.easy) - t.window_base < wanted) return OwnLimit::LowSpeed;
    start_low_speed_window(t, now);
  }
  return OwnLimit::None;
}

// When the next of the limits passed_limit checks comes due.
Clock::time_point next_due(const Transfer& t) {
  const TimeLimits& l = t.limits;
  Clock::time_point due = Clock::time_point::max();
  if (l.total) due = std::min(due, t.started + *l.total);
  if (!t.final_headers) due = std::min(due, t.started + l.head);
  if (!t.curl_paused) {
    due = std::min(due, t.last_activity + l.stall);
    if (t.final_headers) due = std::min(due, t.window_start + l.low_speed.window);
  }
  return due;
}

// Ends every transfer that has passed one of the thread's own limits. It runs after curl
// has read what waited in the sockets, so that bytes that came while the thread was busy
// count as having come.
void end_overdue(CURLM* multi, std::map<CURL*, TransferPtr>& active) {
  const Clock::time_point now = Clock::now();
  for (auto it = active.begin(); it != active.end();) {
    const OwnLimit fired = passed_limit(*it->second, now);
    if (fired == OwnLimit::None) {
      ++it;
      continue;
    }
    TransferPtr doomed = std::move(it->second);
    it = active.erase(it);
    curl_multi_remove_handle(multi, doomed->easy);
    doomed->fired = fired;
    finish(*doomed, CURLE_OPERATION_TIMEDOUT);
  }
}

// How long the thread may sleep before the next limit comes due, at most 1 s.
int poll_wait(const std::map<CURL*, TransferPtr>& active) {
  const Clock::time_point now = Clock::now();
  auto wait = std::chrono::milliseconds(1000);
  for (const auto& [easy, t] : active) {
    const Clock::time_point due = next_due(*t);
    if (due - now >= wait) continue;
    wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(due - now), std::chrono::milliseconds(0));
  }
  return static_cast<int>(wait.count());
}

// Every socket of curl's is closed on exec: a child the program starts (a file chooser, a
// browser) must not hold a connection of ours open.
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::set<int> open_descriptor_numbers() {
  std::set<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    // (Not the listing's own descriptor, whose number curl may take next.)
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(dir)) fds.insert(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  return fds;
}

// A multi handle whose wake-up pair is closed on exec. Curl makes the pair inside
// curl_multi_init without the flag and hands it out nowhere, so the sockets and pipes that
// appeared across the call are taken to be its.
CURLM* multi_with_close_on_exec_wakeup() {
  const std::set<int> before = open_descriptor_numbers();
  CURLM* multi = curl_multi_init();
  for (int fd : open_descriptor_numbers()) {
    struct stat st {};
    if (before.count(fd) || fstat(fd, &st) != 0 || !(S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) continue;
    if (const int flags = fcntl(fd, F_GETFD); flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

}  // namespace

// ---- the engine ----

TransferPtr Engine::prepare(Request request, const TransferOptions& options) {
  if (request.url.str().empty()) builder_failure("no address to send to");
  TransferPtr t(new Transfer());
  t->easy = curl_easy_init();
  if (!t->easy) builder_failure("curl_easy_init failed");
  t->url = request.url;
  t->request_body = std::move(request.body);
  t->refuse_downgrade = options.refuse_https_downgrade;
  t->limits = options.limits;
  CURL* e = t->easy;

  set(e, CURLOPT_URL, t->url.str().c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_https_only ? "https" : "http,https");
  set(e, CURLOPT_FOLLOWLOCATION, 1L);
  set(e, CURLOPT_MAXREDIRS, options.max_redirects);
  set(e, CURLOPT_NOSIGNAL, 1L);
  // A name lookup curl gives up on (its connect limit passed, the transfer was dropped or
  // the engine stops) is left to finish on its own thread: waiting for it here would hold
  // every transfer of the process, and the quit, until the name server answers.
  set(e, CURLOPT_QUICK_EXIT, 1L);
  set(e, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec_socket);
  set(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this curl decodes
  set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(e, CURLOPT_ERRORBUFFER, t->error_text);
  set(e, CURLOPT_HEADERFUNCTION, on_header);
  set(e, CURLOPT_HEADERDATA, t.get());
  set(e, CURLOPT_WRITEFUNCTION, on_body);
  set(e, CURLOPT_WRITEDATA, t.get());
  set(e, CURLOPT_NOPROGRESS, 0L);
  set(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(e, CURLOPT_XFERINFODATA, t.get());
  // Curl keeps the connect limit, which it applies to each connection; the others are kept
  // by the transfer thread (passed_limit): curl's low-speed check counts whole seconds, and
  // its error code alone would not tell which of its clocks ran out.
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect.count()));
  if (!options.extra_roots_pem.empty()) {
    // Curl hands a pooled connection only to a transfer whose CA blob is the same, so a
    // connection verified against a client's own roots never serves one that does not
    // trust them.
    curl_blob roots{const_cast<char*>(options.extra_roots_pem.data()), options.extra_roots_pem.size(), CURL_BLOB_COPY};
    set(e, CURLOPT_CAINFO_BLOB, &roots);
    char* system_file = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &system_file) == CURLE_OK && system_file) t->system_roots = system_file;
    // Each connection builds its own store, which the system's file joins: a cached one
    // would be shared between connections.
    set(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(e, CURLOPT_SSL_CTX_FUNCTION, add_system_roots);
    set(e, CURLOPT_SSL_CTX_DATA, &t->system_roots);
  }

  static const char kEmpty[] = "";
  const bool has_body = request.method == Method::Post || request.method == Method::Put ||
                        request.method == Method::Patch || !t->request_body.empty();
  switch (request.method) {
    case Method::Get: set(e, CURLOPT_HTTPGET, 1L); break;
    case Method::Head: set(e, CURLOPT_NOBODY, 1L); break;
    case Method::Post: set(e, CURLOPT_POST, 1L); break;
    default: set(e, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str()); break;
  }
  if (has_body && request.method != Method::Head) {
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    set(e, CURLOPT_POSTFIELDS, t->request_body.empty() ? kEmpty : reinterpret_cast<const char*>(t->request_body.data()));
  }

  auto add_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (!next) builder_failure("out of memory");
    t->header_list = next;
  };
  for (const auto& [name, value] : request.headers) {
    const std::string shown = options.title_case_headers ? title_case(name) : name;
    // curl reads "Name:" as "remove the header" and "Name;" as "send it empty".
    add_line(value.empty() ? shown + ";" : shown + ": " + value);
  }
  // curl's own defaults that a request of ours never asked for.
  if (has_body && !request.headers.contains("content-type")) add_line("Content-Type:");
  if (!request.headers.contains("expect")) add_line("Expect:");
  set(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

// The process's engine while something holds it. Never destroyed, so that a client
// released late in static destruction still finds it. An engine is deleted under the
// slot's lock: the next one starts only once the last has joined its thread.
struct EngineSlot {
  std::mutex mutex;
  std::weak_ptr<Engine> engine;

  static EngineSlot& get() {
    static EngineSlot* slot = [] {
      auto* s = new EngineSlot();
      // A child forked while another thread held the lock finds it free.
      pthread_atfork([] { get().mutex.lock(); }, [] { get().mutex.unlock(); }, [] { get().mutex.unlock(); });
      return s;
    }();
    return *slot;
  }

  static void release(Engine* engine) {
    std::lock_guard lock(get().mutex);
    delete engine;
  }

  // Registered after curl (and with it the TLS library) is set up, so it runs before the
  // TLS library's own clean-up at exit: the thread ends and its connections close first.
  static void stop_at_exit() {
    std::shared_ptr<Engine> engine;
    {
      std::lock_guard lock(get().mutex);
      engine = get().engine.lock();
    }
    if (engine && engine->owner_ == getpid()) engine->stop();
  }
};

namespace {

void set_up_curl() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] {
    global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global == CURLE_OK) std::atexit(EngineSlot::stop_at_exit);
  });
  if (global != CURLE_OK) builder_failure(std::string("curl_global_init failed: ") + curl_easy_strerror(global));
}

}  // namespace

std::shared_ptr<Engine> Engine::process() {
  set_up_curl();
  EngineSlot& slot = EngineSlot::get();
  // A forked child's copy of its parent's engine, let go once the lock is released.
  std::shared_ptr<Engine> parents;
  std::lock_guard lock(slot.mutex);
  std::shared_ptr<Engine> engine = slot.engine.lock();
  if (engine && engine->owner_ == getpid()) return engine;
  parents = std::move(engine);
  std::unique_ptr<Engine> fresh(new Engine());
  if (!fresh->multi_) builder_failure("curl_multi_init failed");
  fresh->thread_ = std::thread([raw = fresh.get()] { raw->run(); });
  engine = std::shared_ptr<Engine>(fresh.release(), EngineSlot::release);
  slot.engine = engine;
  return engine;
}

Engine::Engine() : owner_(getpid()), multi_(multi_with_close_on_exec_wakeup()) {}

Engine::~Engine() {
  if (owner_ == getpid()) {
    stop();
  } else if (thread_.joinable()) {
    // In a forked child: the thread and the multi handle's state are the parent's.
    thread_.detach();
  }
}

void Engine::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  multi_ = nullptr;
}

void Engine::submit(TransferPtr transfer, std::shared_ptr<BodyStream> stream) {
  transfer->stream = std::move(stream);
  {
    std::lock_guard lock(mutex_);
    if (!stop_) {
      incoming_.push_back(std::move(transfer));
      curl_multi_wakeup(static_cast<CURLM*>(multi_));
      return;
    }
  }
  fail_stopped(*transfer);
}

void Engine::wake() {
  std::lock_guard lock(mutex_);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void Engine::run() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  std::map<CURL*, TransferPtr> active;
  for (;;) {
    std::vector<TransferPtr> incoming;
    bool stop;
    {
      std::lock_guard lock(mutex_);
      incoming.swap(incoming_);
      stop = stop_;
    }
    for (auto& t : incoming) {
      if (stop) {
        fail_stopped(*t);
      } else if (CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
        end_with(*t, transfer_error(HttpError::Kind::Request, t->url.str(), CURLE_FAILED_INIT, *t));
      } else {
        t->started = t->last_activity = Clock::now();
        active.emplace(t->easy, std::move(t));
      }
    }
    for (auto it = active.begin(); it != active.end();) {
      Transfer& t = *it->second;
      if (stop || t.abandoned()) {
        curl_multi_remove_handle(multi, it->first);
        if (stop) fail_stopped(t);
        it = active.erase(it);
        continue;
      }
      // The task took what waited: curl hands over the piece it held back (possibly at
      // once, into on_body).
      if (t.stream->resume.exchange(false, std::memory_order_acq_rel)) {
        t.curl_paused = false;
        t.last_activity = Clock::now();
        start_low_speed_window(t, t.last_activity);
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
      }
      ++it;
    }
    if (stop) return;

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active.find(easy);
      if (it == active.end()) continue;
      TransferPtr t = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi, easy);
      finish(*t, code);
    }
    end_overdue(multi, active);
    curl_multi_poll(multi, nullptr, 0, poll_wait(active), nullptr);
  }
}

}  // namespace platform::http::detail
