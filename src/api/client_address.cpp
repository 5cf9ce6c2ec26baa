#include "api/client_address.h"

#include <boost/asio/ip/address.hpp>

namespace api {

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  // A zone ("%eth0") names an interface of the machine that saw the address, not the client.
  if (a.is_v6() && a.to_v6().scope_id() != 0) {
    ip::address_v6 v6 = a.to_v6();
    v6.scope_id(0);
    a = v6;
  }
  return a;
}

// The address part of "IP:port" or "[IPv6]:port".
std::string_view withoutPort(std::string_view hostPort) {
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return hostPort;
  return hostPort.substr(0, colon);
}

}  // namespace

std::optional<std::string> NormalizeIP(std::string_view text) {
  auto a = parse(text);
  if (!a) return std::nullopt;
  return a->to_string();
}

std::optional<std::string> ClientIP(const http::Request& r) {
  auto peer = parse(withoutPort(r.RemoteAddr()));
  if (!peer) return std::nullopt;
  if (peer->is_loopback()) {
    if (auto forwarded = parse(r.Header("X-Real-IP"))) return forwarded->to_string();
  }
  return peer->to_string();
}

}  // namespace api
