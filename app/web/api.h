#pragma once
#include "app/task/task_manager.h"
#include "platform/http/router.h"

// Handlers of the plain HTTP routes.
namespace web {

// GET /info: 200 {"ack":true}; lets the front end see that the service is up.
void Info(platform::http::Context& c);

// GET /image/:id/:type: one picture of a registered image, served as a static file: "original"
// (the untouched original, from its backup after an in-place compression), "thumbnail" (made on
// first request; the embedded placeholder when it cannot be made) or "compressed" (the result).
// Every refusal is a 404 with an empty body whose reason goes to the request log only.
void Image(task::taskManager& manager, platform::http::Context& c);

}  // namespace web
