#pragma once
// The clean stop on SIGTERM and SIGINT (a front end that quits, a user at a terminal): no further
// compression starts, running encoders are ended, every file plan under way settles (originals
// untouched, scratch files gone), and then the process exits with status 0. What the deadline
// cuts short, the next start's recovery settles.
#include <chrono>

#include "app/task/task_manager.h"

namespace task {

// Installs the handlers; the stop itself runs on a thread of its own. Call once, early.
void StopCleanlyOnSignals(taskManager& manager,
                          std::chrono::seconds deadline = std::chrono::seconds(10));

}  // namespace task
