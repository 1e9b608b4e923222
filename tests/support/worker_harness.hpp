#pragma once
// The window's side of a Worker for tests: both receiving ends and a repaint counter.
//
//   WorkerHarness window(&runtime);
//   job(window.worker());                        // posts and prompts
//   auto posted = window.drain();              // what reached the window so far
//   window.close();                            // the window is gone
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/worker/worker.hpp"

namespace corvane::testing {

class CountingGui : public worker::GuiContext {
 public:
  void request_repaint() const override { ++repaints; }
  mutable std::atomic<int> repaints{0};
};

struct WorkerHarness {
  explicit WorkerHarness(platform::async::Runtime* runtime = nullptr) {
    auto [message_sender, message_receiver] = platform::async::make_unbounded_channel<worker::WorkerMessage>();
    auto [prompt_sender, prompt_receiver] = platform::async::make_unbounded_channel<worker::PromptRequest>();
    messages.emplace(std::move(message_receiver));
    prompts.emplace(std::move(prompt_receiver));
    worker_.emplace(
        worker::Worker{runtime, std::move(message_sender), gui, worker::PromptSender(std::move(prompt_sender), gui)});
  }

  // The job's handle (clone it for each job).
  const worker::Worker& worker() const { return *worker_; }

  // Every message queued so far, in order, without waiting.
  std::vector<worker::WorkerMessage> drain() {
    std::vector<worker::WorkerMessage> out;
    while (auto message = messages->try_receive()) out.push_back(std::move(*message));
    return out;
  }

  // The window goes: both receiving ends are released.
  void close() {
    messages.reset();
    prompts.reset();
  }

  std::shared_ptr<CountingGui> gui = std::make_shared<CountingGui>();
  std::optional<worker::MessageReceiver> messages;
  std::optional<worker::PromptReceiver> prompts;

 private:
  std::optional<worker::Worker> worker_;
};

}  // namespace corvane::testing
