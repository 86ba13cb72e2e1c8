/*
 * Builds the service's router by adding each plain route as a GET handler; the image handler holds
 * the manager by reference. A registration error ends the process with a fatal log.
 */
#include "app/web/routes.h"

#include "app/web/api.h"
#include "platform/log.h"

namespace web {

std::unique_ptr<platform::http::Router> Router(task::taskManager& manager) {
  auto router = std::make_unique<platform::http::Router>();
  auto add = [&router](std::string_view pattern, platform::http::RouteHandler handler) {
    // Only a programming error in the table below gets here.
    if (Error err = router->GET(pattern, std::move(handler))) {
      platform::log::Fatal("route " + std::string(pattern) + ": " + err.Text());
    }
  };
  add("/image/:id/:type", [&manager](platform::http::Context& c) { Image(manager, c); });
  add("/info", Info);
  return router;
}

}  // namespace web
