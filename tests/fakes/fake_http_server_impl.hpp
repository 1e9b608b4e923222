#pragma once
// Inside FakeHttpServer: its state, shared by fake_http_server.cpp and the two files that
// serve a connection (fake_http_serve_plain.cpp, fake_http_serve_tls.cpp), each of which
// compiles Beast's HTTP operations for one stream type.
#include <boost/asio/ssl/context.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fakes/fake_http_server.hpp"

namespace fakes {

// Header names and hosts compare without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);

struct Route {
  std::string host;
  std::string path;
  bool prefix = false;
  HttpHandler handler;
  TakeoverHandler takeover;
};


struct FakeHttpServer::Impl {
  // Declared before the io_context: the connections' frames, destroyed with it, still
  // count themselves out and use the TLS context.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::vector<HttpRequestRecord> records;
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::unique_ptr<boost::asio::ssl::context> tls;

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;

  void record(HttpRequestRecord r) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(r));
    changed.notify_all();
  }

  std::optional<Route> find(const HttpRequestRecord& r) {
    std::lock_guard lock(mutex);
    const std::string host = r.host();
    const std::string path = r.path();
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (!it->host.empty() && !iequals(it->host, host)) continue;
      if (it->prefix ? path.starts_with(it->path) : path == it->path) return *it;
    }
    return std::nullopt;
  }

  struct OpenGuard {
    Impl* impl;
    explicit OpenGuard(Impl* i) : impl(i) {
      std::lock_guard lock(impl->mutex);
      ++impl->accepted;
      ++impl->open;
      impl->changed.notify_all();
    }
    ~OpenGuard() {
      std::lock_guard lock(impl->mutex);
      --impl->open;
      impl->changed.notify_all();
    }
  };

  platform::async::Task<void> accept_loop();
  // Serves one accepted connection until it ends: plain HTTP, or TLS when `tls` is set.
  platform::async::Task<void> connection(boost::asio::ip::tcp::socket socket);
  platform::async::Task<void> serve_plain(boost::asio::ip::tcp::socket socket);
  platform::async::Task<void> serve_tls(boost::asio::ip::tcp::socket socket);
};

}  // namespace fakes
