/*
 * Admits a request only when its Host header, and the host of an absolute-form target if there is
 * one, is a loopback name. Other requests get a 403. An admitted gRPC-Web request goes to the
 * service with CORS headers added; any other request goes to the router. Host strings are split
 * into name and optional port by hand and then parsed as IP addresses.
 */
#include "platform/grpcweb/dispatch.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>

namespace platform::grpcweb {

namespace {

// One to five digits; the value is not range-checked, so "99999" passes, while "localhost:" fails
// on the empty port.
bool isDigits(std::string_view s) {
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The host part of an absolute-form target ("http://host:port/path"), or "" for other forms.
std::string_view targetHost(std::string_view target) {
  const std::size_t scheme = target.find("://");
  // Origin-form "/path" and anything without "://" give "", which the dispatcher treats as no
  // second host to check.
  if (target.starts_with('/') || scheme == std::string_view::npos) return {};
  target.remove_prefix(scheme + 3);
  target = target.substr(0, target.find_first_of("/?#"));
  const std::size_t at = target.rfind('@');
  return at == std::string_view::npos ? target : target.substr(at + 1);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    // After ']' only nothing or ":digits" may follow.
    if (!rest.empty() && !(rest.starts_with(':') && isDigits(rest.substr(1)))) return false;
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!isDigits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  // Case-insensitive; "a.localhost" does not match here and then fails address parsing.
  if (boost::beast::iequals(name, "localhost")) return true;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(name), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  }
  return address.is_loopback();
}

void Dispatcher::operator()(http::Exchange& ex) const {
  // An absolute-form target names the host the client means; it must pass as well.
  const std::string_view named = targetHost(ex.Target());
  // A missing Host header reads as "", which is neither localhost nor an address, so it is
  // refused.
  if (!IsLoopbackHost(ex.Header("Host")) || (!named.empty() && !IsLoopbackHost(named))) {
    http::RespondPlainError(ex, 403, "403 Forbidden: not a local host name");
    return;
  }
  if (IsGrpcWebRequest(ex.Method(), ex.Header("Content-Type"))) {
    // Added, not set: values a caller put there already stay.
    ex.AddHeader("Access-Control-Allow-Origin", "*");
    ex.AddHeader("Access-Control-Allow-Headers", "*");
    service_.Handle(ex);
    return;
  }
  router_.Serve(ex);
}

}  // namespace platform::grpcweb
