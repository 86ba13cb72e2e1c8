#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/http/server.h"

namespace platform::http {

// Process-wide router mode, read when routes are added. Debug (the default) prints each route as
// it is registered; release prints nothing while the router is built. Set it before building.
void SetReleaseMode(bool release);
bool IsReleaseMode();

// What a route handler gets: the exchange, the path parameters and a place for error texts that
// go into the request-log line of this request (never into the answer).
class Context {
 public:
  Context(Exchange& ex, std::vector<std::pair<std::string, std::string>> params)
      : ex_(ex), params_(std::move(params)) {}

  Exchange& Ex() { return ex_; }
  // The value of a ":name" segment, percent-decoded; "" when the route has no such parameter.
  std::string_view Param(std::string_view name) const;
  void AttachError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // Answers with a JSON text as given, Content-Type "application/json; charset=utf-8".
  bool JSON(unsigned status, std::string_view json);
  // Answers with raw bytes under the given Content-Type.
  bool Data(unsigned status, std::string_view contentType, std::string_view bytes);
  // Answers with the status alone and an empty body.
  bool Status(unsigned status);

 private:
  Exchange& ex_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::string> errors_;
};

using RouteHandler = std::function<void(Context&)>;

// GET routes with ":param" segments (each matches one non-empty path segment). Any other method
// or path is answered 404 "404 page not found". Every request prints one request-log line through
// platform::log::PrintLine: time, status, duration, client address, method, path and the attached
// error texts. A route that throws is logged and answered 500 (or its connection closed, when the
// answer had already begun); the server goes on serving.
//
// Build the table first (GET is not safe against concurrent Serve), then Serve from any number of
// threads at once.
class Router {
 public:
  // Registers a GET route. Fails for a pattern that does not start with '/', has an empty ":" name
  // or repeats the shape of a registered pattern.
  Error GET(std::string_view pattern, RouteHandler handler);

  // Routes one exchange; usable as (part of) the server's Handler.
  void Serve(Exchange& ex) const;

 private:
  struct Route {
    std::vector<std::string> segments;  // ":name" for a parameter
    std::string pattern;
    RouteHandler handler;
  };
  const Route* match(std::string_view path,
                     std::vector<std::pair<std::string, std::string>>& params) const;

  std::vector<Route> routes_;
};

}  // namespace platform::http
