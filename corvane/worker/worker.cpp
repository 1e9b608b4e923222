#include "corvane/worker/worker.hpp"

namespace corvane::worker {

void Worker::post(WorkerMessage message) const {
  (void)messages.send(std::move(message));
  // Without the repaint an idle window would show the message only at its next periodic
  // frame, seconds later.
  if (gui) gui->request_repaint();
}

bool PromptSender::send(PromptRequest request) const {
  const bool queued = channel_ && channel_->send(std::move(request));
  if (queued && gui_) gui_->request_repaint();
  return queued;
}

void Worker::progress(std::string_view device_id, std::string_view step, float fraction) const {
  post(WorkerMessage{WorkerMessage::Progress{std::string(device_id), std::string(step), fraction}});
}

}  // namespace corvane::worker
