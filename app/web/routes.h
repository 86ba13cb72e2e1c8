#pragma once
#include <memory>

#include "app/task/task_manager.h"
#include "platform/http/router.h"

namespace web {

// Builds the router of the plain HTTP routes, once at start-up: GET "/image/:id/:type" for the
// images of `manager`, then GET "/info". Set the router mode
// (platform::http::SetReleaseMode) before calling. The result is read-only afterwards and may
// serve any number of requests at once; `manager` must outlive it.
std::unique_ptr<platform::http::Router> Router(task::taskManager& manager);

}  // namespace web
