/*
 * Routes GET requests by path pattern and writes one request-log line per request. GET splits a
 * pattern into slash-separated segments, refuses malformed or same-shaped ones and appends it to
 * routes_. Serve percent-decodes the request path, and match picks the fitting route with the most
 * literal segments and binds its ":name" parameters. The handler then answers through a Context
 * over the exchange, and Serve makes sure an answer exists before logging.
 */
#include "platform/http/router.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include "platform/log.h"
#include "platform/text.h"

namespace platform::http {

namespace {

// Atomic so a mode set on one thread is read by GET on another without a data race.
std::atomic<bool> releaseMode{false};

// Strips one leading slash, then splits on every slash and keeps empty pieces: "/" gives {""} and
// "/info/" gives {"info", ""}, so a trailing slash adds a segment.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Double-quoted with escapes, so an odd path cannot break the log line apart.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out.append(hex);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Microseconds below one millisecond, milliseconds below one second and seconds above, each with
// three decimals: 1,500,000 ns prints "1.500ms".
std::string formatDuration(std::chrono::nanoseconds d) {
  char text[32];
  double ns = static_cast<double>(d.count());
  if (ns < 1e6) {
    std::snprintf(text, sizeof text, "%.3fµs", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(text, sizeof text, "%.3fms", ns / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.3fs", ns / 1e9);
  }
  return text;
}

std::string formatNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &local);
  return text;
}

}  // namespace

void SetReleaseMode(bool release) { releaseMode.store(release); }

bool IsReleaseMode() { return releaseMode.load(); }

// ---------------------------------------------------------------- Context

std::string_view Context::Param(std::string_view name) const {
  // Linear search where the first match wins; the view points into params_ and lives only as long
  // as this Context.
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

bool Context::JSON(unsigned status, std::string_view json) {
  return Data(status, "application/json; charset=utf-8", json);
}

bool Context::Data(unsigned status, std::string_view contentType, std::string_view bytes) {
  ex_.SetHeader("Content-Type", contentType);
  return ex_.Respond(status, bytes);
}

bool Context::Status(unsigned status) { return ex_.Respond(status, ""); }

// ---------------------------------------------------------------- Router

Error Router::GET(std::string_view pattern, RouteHandler handler) {
  if (!pattern.starts_with('/')) {
    return Error::New("route GET " + std::string(pattern) + ": path must begin with '/'");
  }
  Route route{splitPath(pattern), std::string(pattern), std::move(handler)};
  for (const std::string& segment : route.segments) {
    // Only a lone ":" is refused; a segment like "a:b" does not start with ':' and stays a
    // literal.
    if (segment == ":") {
      return Error::New("route GET " + route.pattern + ": parameter without a name");
    }
  }
  // Two patterns conflict when they have equal length and every position holds either two
  // parameters (names aside) or the same literal: "/image/:x/:y" clashes with "/image/:id/:type",
  // while "/image/latest/:type" does not.
  for (const Route& other : routes_) {
    if (other.segments.size() != route.segments.size()) continue;
    bool sameShape = true;
    for (std::size_t i = 0; i < route.segments.size() && sameShape; ++i) {
      const std::string& a = route.segments[i];
      const std::string& b = other.segments[i];
      bool aParam = a.starts_with(':'), bParam = b.starts_with(':');
      sameShape = aParam == bParam && (aParam || a == b);
    }
    if (sameShape) {
      return Error::New("route GET " + route.pattern + " conflicts with " + other.pattern);
    }
  }
  if (!IsReleaseMode()) {
    char line[512];
    std::snprintf(line, sizeof line, "[route] %-6s %s", "GET", route.pattern.c_str());
    log::PrintLine(line);
  }
  routes_.push_back(std::move(route));
  return Error();
}

const Router::Route* Router::match(std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>& params) const {
  std::vector<std::string> segments = splitPath(path);
  const Route* best = nullptr;
  std::size_t bestStatic = 0;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool matches = true;
    std::size_t staticCount = 0;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const std::string& want = route.segments[i];
      if (want.starts_with(':')) {
        matches = !segments[i].empty();
      } else {
        matches = want == segments[i];
        ++staticCount;
      }
    }
    // A literal segment is more specific than a parameter in the same place.
    if (matches && (best == nullptr || staticCount > bestStatic)) {
      // The test is strictly greater, so on a tie the first registered route wins.
      best = &route;
      bestStatic = staticCount;
    }
  }
  if (best != nullptr) {
    // Touched only when a route matched; names lose their ':' and pair with the decoded segment in
    // the same place.
    params.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (best->segments[i].starts_with(':')) {
        params.emplace_back(best->segments[i].substr(1), segments[i]);
      }
    }
  }
  return best;
}

void Router::Serve(Exchange& ex) const {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::string>> params;
  // Routes match the decoded path, so "/image/%31/original" is image 1. A malformed escape is a
  // bad request here: a route parameter must never carry a half-decoded value.
  std::optional<std::string> path = PercentDecode(ex.Path(), BadEscape::kReject);
  const Route* route = nullptr;
  // Other methods skip the table, so they fall to the 404 even on a matching path.
  if (path && ex.Method() == "GET") route = match(*path, params);

  Context ctx(ex, std::move(params));
  if (!path) {
    RespondPlainError(ex, 400, "400 Bad Request");
  } else if (route == nullptr) {
    RespondPlainError(ex, 404, "404 page not found");
  } else {
    // Cleared only when the handler returns, so both catch branches lead to the choice below.
    bool threw = true;
    try {
      route->handler(ctx);
      threw = false;
    } catch (const std::exception& e) {
      ctx.AttachError(std::string("panic: ") + e.what());
    } catch (...) {
      ctx.AttachError("panic: unknown exception");
    }
    if (threw && ex.Begun()) {
      ex.CloseConnection();  // the answer is half out; only a hang-up tells the client
    } else if (threw) {
      ctx.Status(500);
    } else if (!ex.Begun()) {
      ctx.Status(200);
    }
  }

  auto elapsed = std::chrono::steady_clock::now() - start;
  char head[128];
  // Fixed widths keep the columns aligned; the logged target is the raw one, query included, not
  // the decoded path.
  std::snprintf(head, sizeof head, "[http] %s | %3u | %12s | %15s | %-7s ", formatNow().c_str(),
                ex.Status(), formatDuration(elapsed).c_str(), ex.RemoteAddress().c_str(),
                std::string(ex.Method()).c_str());
  std::string line = head + quoted(ex.Target());
  // The first error follows " | " and later ones follow "; ", as in "| image not found; second
  // note".
  for (std::size_t i = 0; i < ctx.Errors().size(); ++i) {
    line += i == 0 ? " | " : "; ";
    line += ctx.Errors()[i];
  }
  log::PrintLine(line);
}

}  // namespace platform::http
