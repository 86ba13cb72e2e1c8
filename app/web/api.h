#pragma once
#include "platform/http/router.h"

// Handlers of the plain HTTP routes.
namespace web {

// GET /info: 200 {"ack":true}; lets the front end see that the service is up.
void Info(platform::http::Context& c);

}  // namespace web
