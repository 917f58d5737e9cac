#include "net/http_framing.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <vector>

#include "net/text.h"

namespace tamo::net::detail {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<HeadFault> checkTransferEncoding(unsigned version, const Headers& h) {
  std::vector<std::string_view> codings;
  bool empty_element = false;
  size_t fields = 0;
  for (const auto& [k, v] : h.All()) {
    if (!EqualFoldAscii(k, "Transfer-Encoding")) continue;
    ++fields;
    ForEachListElement(v, [&](std::string_view e) {
      if (e.empty()) empty_element = true;
      codings.push_back(e);
      return true;
    });
  }
  if (fields == 0) return std::nullopt;
  if (version < 11) return HeadFault{400, "Transfer-Encoding in an HTTP/1.0 request"};
  if (empty_element || !EqualFoldAscii(codings.back(), "chunked")) {
    return HeadFault{400, "invalid Transfer-Encoding"};
  }
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (EqualFoldAscii(codings[i], "chunked")) return HeadFault{400, "invalid Transfer-Encoding"};
  }
  if (codings.size() > 1) return HeadFault{501, "unsupported transfer encoding"};
  if (h.Has("Content-Length")) {
    return HeadFault{400, "both Transfer-Encoding and Content-Length"};
  }
  return std::nullopt;
}

std::optional<HeadFault> checkContentLength(const Headers& h) {
  size_t fields = 0;
  for (const auto& [k, v] : h.All()) {
    if (!EqualFoldAscii(k, "Content-Length")) continue;
    if (++fields > 1 || !allDigits(TrimOws(v))) return HeadFault{400, "invalid Content-Length"};
  }
  return std::nullopt;
}

}  // namespace

bool ValidHostField(std::string_view host) {
  if (host.empty()) return true;
  auto a = boost::urls::parse_authority(host);
  if (!a || a->has_userinfo()) return false;
  if (a->has_port()) {
    std::string_view port = a->port();
    // An empty port is allowed; a number must fit in 16 bits.
    if (port.size() > 5) return false;
    if (!port.empty() && std::stoul(std::string(port)) > 65535) return false;
  }
  return true;
}

bool ValidChallengeKey(std::string_view key) {
  // Base64 of 16 bytes: 22 characters and "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

std::optional<HeadFault> CheckRequestHead(unsigned version, const Headers& h) {
  if (auto f = checkTransferEncoding(version, h)) return f;
  if (auto f = checkContentLength(h)) return f;
  auto hosts = h.Values("Host");
  if (hosts.size() > 1) return HeadFault{400, "too many Host headers"};
  if (!hosts.empty() && !ValidHostField(hosts.front())) {
    return HeadFault{400, "malformed Host header"};
  }
  return std::nullopt;
}

}  // namespace tamo::net::detail
