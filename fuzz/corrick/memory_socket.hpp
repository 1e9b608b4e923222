#pragma once
// A DeviceSocket that reads from a fixed buffer and discards what is written, so the
// device-side readers can be driven with fuzz input without a peer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>

#include "corrick/connection.hpp"
#include "corrick/error.hpp"
#include "platform/async/asio.hpp"

namespace fuzzing {

class MemorySocket final : public corrick::DeviceSocket {
 public:
  MemorySocket(boost::asio::io_context& io, std::span<const std::uint8_t> input) : io_(io), input_(input) {}

  executor_type get_executor() override { return io_.get_executor(); }
  corrick::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    if (input_.empty() && !buffer.empty()) throw boost::system::system_error(boost::asio::error::eof);
    std::size_t n = std::min(buffer.size(), input_.size());
    std::copy_n(input_.begin(), n, buffer.begin());
    input_ = input_.subspan(n);
    co_return n;
  }
  corrick::Task<std::size_t> write_some(std::span<const std::uint8_t> buffer) override { co_return buffer.size(); }
  corrick::Task<void> flush() override { co_return; }
  corrick::Task<void> shutdown_write() override { co_return; }
  corrick::Task<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> buffers) override {
    std::size_t n = 0;
    for (auto b : buffers) n += b.size();
    co_return n;
  }
  bool is_write_vectored() const override { return true; }

 private:
  boost::asio::io_context& io_;
  std::span<const std::uint8_t> input_;
};

// Runs a task to completion on `io`. Device errors are the expected way for hostile
// input to end; anything else is a finding.
inline void run_to_end(boost::asio::io_context& io, corrick::Task<void> task) {
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const corrick::CorrickError&) {
    } catch (...) {
      std::abort();
    }
  });
  io.run();
}

// Runs `body(connection)` over a connection that reads `input`.
template <class Body>
void drive(std::span<const std::uint8_t> input, Body body) {
  boost::asio::io_context io;
  corrick::DeviceConnection connection(std::make_unique<MemorySocket>(io, input), "Corvane");
  run_to_end(io, body(connection));
}

}  // namespace fuzzing
