#include "app/web/api.h"

namespace web {

void Info(platform::http::Context& c) { c.JSON(200, R"({"ack":true})"); }

}  // namespace web
