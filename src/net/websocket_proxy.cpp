// The HTTP proxy a dial goes through, chosen from the environment as Go does.

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "base/quote.h"
#include "base/strings.h"
#include "net/websocket_detail.h"

namespace tamo::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string str(boost::core::string_view v) { return std::string(v.data(), v.size()); }

std::string envAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// Go's NO_PROXY matching (httpproxy): "*", IP addresses and CIDR blocks, and
// domains that also match their subdomains, each with an optional port.
bool noProxyMatches(std::string_view no_proxy, const std::string& host, std::string_view port) {
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool is_ip = !ec;
  for (const auto& raw : Split(no_proxy, ",")) {
    std::string p = ToLower(TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto slash = p.find('/'); slash != std::string::npos) {
      auto net = asio::ip::make_address(p.substr(0, slash), ec);
      long long bits = 0;
      if (ec || !ParseInt64(p.substr(slash + 1), bits) || !is_ip) continue;
      if (net.is_v4() && ip.is_v4() && bits >= 0 && bits <= 32) {
        uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
        if ((net.to_v4().to_uint() & mask) == (ip.to_v4().to_uint() & mask)) return true;
      } else if (net.is_v6() && ip.is_v6() && bits >= 0 && bits <= 128) {
        auto a = net.to_v6().to_bytes(), b = ip.to_v6().to_bytes();
        bool same = true;
        for (int i = 0; i < 16 && same; ++i) {
          int keep = std::clamp(static_cast<int>(bits) - i * 8, 0, 8);
          uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
          same = (a[i] & mask) == (b[i] & mask);
        }
        if (same) return true;
      }
      continue;
    }
    std::string phost = p, pport;
    if (p.starts_with("[")) {
      auto close = p.find(']');
      if (close == std::string::npos) continue;
      phost = p.substr(1, close - 1);
      if (close + 1 < p.size() && p[close + 1] == ':') pport = p.substr(close + 2);
    } else if (std::count(p.begin(), p.end(), ':') == 1) {
      phost = p.substr(0, p.find(':'));
      pport = p.substr(p.find(':') + 1);
    }
    if (phost.empty()) continue;
    auto pip = asio::ip::make_address(phost, ec);
    if (!ec) {
      if (is_ip && pip == ip && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool match_host = phost[0] != '.';
    if (match_host) phost = "." + phost;
    std::string h = ToLower(host);
    if ((EndsWith(h, phost) || (match_host && h == phost.substr(1))) &&
        (pport.empty() || pport == port)) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

Result<std::optional<DialProxy>> ProxyFromEnvironment(std::string_view host_in,
                                                      std::string_view port) {
  std::string host = ToLower(host_in);
  // A CGI program must not trust HTTP_PROXY: the client can set it (httpoxy).
  if (const char* cgi = std::getenv("REQUEST_METHOD"); cgi && *cgi) return std::nullopt;
  std::string proxy = envAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || host == "localhost") return std::nullopt;
  error_code ec;
  if (auto ip = asio::ip::make_address(host, ec); !ec && ip.is_loopback()) return std::nullopt;
  if (noProxyMatches(envAny("NO_PROXY", "no_proxy"), host, port)) return std::nullopt;

  // A bare "host:port" is taken as an http:// URL, as Go does.
  auto u = boost::urls::parse_uri(proxy);
  if (!u || u->scheme().empty() || u->host_address().empty()) {
    proxy = "http://" + proxy;
    u = boost::urls::parse_uri(proxy);
  }
  if (!u) return Fail(NewError("invalid proxy address " + Quote(proxy)));
  std::string scheme = ToLower(str(u->scheme()));
  if (scheme != "http") return Fail(NewError("proxy: unknown scheme: " + scheme));
  DialProxy out;
  out.host = u->host_address();
  out.port = u->has_port() ? str(u->port()) : "80";
  if (u->has_password())
    out.authorization = "Basic " + Base64Encode(u->user() + ":" + u->password());
  return out;
}

}  // namespace detail

}  // namespace tamo::net
