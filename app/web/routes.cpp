#include "app/web/routes.h"

#include <cstdlib>

#include "app/web/api.h"
#include "platform/log.h"

namespace web {

std::unique_ptr<platform::http::Router> Router() {
  auto router = std::make_unique<platform::http::Router>();
  // GET "/image/:id/:type" (the picture route) is registered here, before /info, once it exists.
  if (Error err = router->GET("/info", Info)) {
    // Only a programming error in the table above gets here.
    platform::log::Fatal("route /info: " + err.Text());
  }
  return router;
}

}  // namespace web
