#pragma once
// The program's one window: SDL2 with an OpenGL 3.3 core context, Dear ImGui on top, and
// the event loop that sleeps until input, a job's message or the next repaint the frame
// asked for.
#include <memory>

#include "corvane/jobs/jobs.hpp"
#include "platform/async/runtime.hpp"

namespace corvane::gui {

// Opens the window and runs it until the user closes it (or SIGTERM arrives). Jobs are
// spawned on `runtime` through `jobs`. Throws a report with SDL's error text when the
// window or its OpenGL context cannot be made.
void run_window(platform::async::Runtime& runtime, std::shared_ptr<jobs::JobStarter> jobs);

}  // namespace corvane::gui
