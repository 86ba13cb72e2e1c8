#pragma once
#include <memory>

#include "platform/http/router.h"

namespace web {

// Builds the router of the plain HTTP routes, once at start-up. Set the router mode
// (platform::http::SetReleaseMode) before calling. The result is read-only afterwards and may
// serve any number of requests at once.
std::unique_ptr<platform::http::Router> Router();

}  // namespace web
