#include "ide/guard/loopback_guard.h"

#include "base/strings.h"

namespace tamo::ide {

namespace {

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "name[:port]" and accepts the name when it is one of `names` (compared
// without regard to case) and the port, if any, is decimal digits.
bool nameWithPort(std::string_view text, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (text.size() < name.size() || !EqualFold(text.substr(0, name.size()), name)) continue;
    std::string_view rest = text.substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() == ':' && rest.size() > 1 && allDigits(rest.substr(1))) return true;
  }
  return false;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  return nameWithPort(host, {"127.0.0.1", "localhost", "[::1]"});
}

bool IsAllowedOrigin(std::string_view origin, std::span<const std::string> extra) {
  if (nameWithPort(origin, {"http://localhost", "http://127.0.0.1"})) return true;
  for (const auto& o : extra) {
    if (!o.empty() && EqualFold(origin, o)) return true;
  }
  return false;
}

net::Guard LoopbackGuard(std::vector<std::string> extra_origins) {
  return [extra = std::move(extra_origins)](const net::Request& req, net::Response& resp) {
    // A request naming no host at all (an HTTP/1.0 probe) cannot come from a
    // browser, which always sends one; the server refuses it on HTTP/1.1.
    bool named = !req.host.empty() || req.headers.Has("Host");
    bool ok = !named || IsLoopbackHost(req.host.empty() ? req.headers.Get("Host") : req.host);
    if (ok && req.headers.Has("Origin")) ok = IsAllowedOrigin(req.headers.Get("Origin"), extra);
    if (!ok) net::PlainError(resp, "forbidden", 403);
    return ok;
  };
}

}  // namespace tamo::ide
