#include <memory>

#include "corvane/app/worker_job_starter.hpp"
#include "corvane/gui/window.hpp"
#include "corvane/startup.hpp"

int main(int argc, char** argv) {
  return corvane::startup::run(argc, argv, [](platform::async::Runtime& runtime) {
    corvane::gui::run_window(runtime, std::make_shared<corvane::app::WorkerJobStarter>());
  });
}
