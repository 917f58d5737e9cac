#include "agent/lifecycle/client.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "log/errors.h"
#include "net/http_server.h"
#include "net/url_escape.h"

namespace tamo::agentic {

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The checks a Go request makes of its URL before anything is sent, with its
// error texts; what passes here is the transport's to judge.
Error checkURL(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return NewError(fmt::format("parse {}: {}", Quote(url), why));
  };
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");

  std::string_view rest = url.substr(0, url.find('#'));
  bool has_scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      has_scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));

  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    if (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2])) {
      std::string_view esc = rest.substr(i, 3);
      return fail(fmt::format("invalid URL escape {}", Quote(esc)));
    }
  }

  if (StartsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    for (unsigned char c : host) {
      static constexpr std::string_view kHostChars = "-._~!$&'()*+,;=:[]<>\"%";
      if (c < 0x80 && !isAlnum(c) && kHostChars.find(static_cast<char>(c)) == std::string::npos)
        return fail(fmt::format("invalid character {} in host name",
                                Quote(std::string_view(reinterpret_cast<const char*>(&c), 1))));
    }
    std::string_view port;
    if (StartsWith(host, "[")) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      port = host.substr(close + 1);
      if (!port.empty() && port[0] != ':')
        return fail(fmt::format("invalid port {} after host", Quote(port)));
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
    }
    for (size_t i = 1; i < port.size(); ++i)
      if (port[i] < '0' || port[i] > '9')
        return fail(fmt::format("invalid port {} after host", Quote(port)));
  } else if (!has_scheme) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  return {};
}

// Go's json.Marshal refuses the numbers JSON has no form for.
Error checkEncodable(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: {
      double d = v.get_double();
      if (std::isnan(d)) return NewError("json: unsupported value: NaN");
      if (std::isinf(d))
        return NewError(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return {};
    }
    case boost::json::kind::array:
      for (const auto& item : v.get_array())
        if (Error e = checkEncodable(item)) return e;
      return {};
    case boost::json::kind::object:
      for (const auto& kv : v.get_object())
        if (Error e = checkEncodable(kv.value())) return e;
      return {};
    default:
      return {};
  }
}

const net::HttpClient& defaultHttpClient() {
  static const net::HttpClient client;
  return client;
}

}  // namespace

std::string APIError::Text() const {
  if (Details.empty()) return Message;
  return Message + ": " + Details;
}

std::string EscapeSegment(std::string_view s) { return net::PathEscape(s); }

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += net::QueryEscape(k);
    out += '=';
    out += net::QueryEscape(v);
  }
  return out;
}

void setHeaders(net::Headers& headers, const std::string& token, bool authorize) {
  if (authorize) headers.Set("Authorization", "Bearer " + token);
  headers.Set("Accept", "application/json");
  headers.Set("User-Agent", "tamo-agentic-client/1.0");
}

Error checkResponse(const net::ClientResponse& resp) {
  if (resp.status >= 200 && resp.status <= 299) return {};
  auto err = std::make_shared<APIError>();
  if (auto v = json::Parse(resp.body)) {
    json::Fields f(*v, "APIError");
    f("code", err->Code)("message", err->Message)("details", err->Details);
    if (!f.Done() && !err->Message.empty()) {
      err->Code = resp.status;
      return Error(std::move(err));
    }
  }
  err = std::make_shared<APIError>();
  err->Code = resp.status;
  err->Message = fmt::format("HTTP {}: {}", resp.status, net::StatusText(resp.status));
  err->Details = resp.body;
  return Error(std::move(err));
}

namespace detail {

Result<std::string> Marshal(const json::Value& v) {
  if (Error e = checkEncodable(v)) return Fail(e);
  return json::Write(v);
}

Error OpError(std::string_view op, std::string msg, Error cause) {
  return log::E(fmt::format("agentic.Client.{}", op), std::move(msg), std::move(cause));
}

std::string WithQuery(std::string url, const std::map<std::string, std::string>& params) {
  if (params.empty()) return url;
  return url + "?" + EncodeQuery(params);
}

}  // namespace detail

Result<net::ClientResponse> Client::send(const Context& ctx, const Call& call) const {
  std::optional<std::string> body;
  if (call.body) {
    auto encoded = detail::Marshal(*call.body);
    if (!encoded)
      return Fail(detail::OpError(call.op, fmt::format("failed to marshal {}", call.body_name),
                                  encoded.error()));
    body = std::move(*encoded);
  }
  if (Error e = checkURL(call.url))
    return Fail(detail::OpError(call.op, "failed to create request", e));
  net::ClientRequest req;
  req.method = std::string(call.method);
  req.url = call.url;
  setHeaders(req.headers, Token, call.authorize);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  const net::HttpClient& http = HTTPClient ? *HTTPClient : defaultHttpClient();
  auto resp = http.Do(ctx, req);
  if (!resp) return Fail(detail::OpError(call.op, "request failed", resp.error()));
  return resp;
}

Result<net::ClientResponse> Client::exchange(const Context& ctx, const Call& call) const {
  auto resp = send(ctx, call);
  if (!resp) return resp;
  if (Error e = checkResponse(*resp)) return Fail(detail::OpError(call.op, "API error", e));
  return resp;
}

Error Client::exchangeBare(const Context& ctx, const Call& call) const {
  auto resp = send(ctx, call);
  if (!resp) return resp.error();
  return checkResponse(*resp);
}

Error Client::fetch(const Context& ctx, const Call& call,
                    const std::function<Error(const json::Value&)>& into) const {
  auto resp = exchange(ctx, call);
  if (!resp) return resp.error();
  // A body without any value reads as the end of input, as a stream decoder says.
  if (TrimSpace(resp->body).empty())
    return detail::OpError(call.op, "failed to decode response", NewError("EOF"));
  auto v = json::ParseFirst(resp->body);
  if (!v) return detail::OpError(call.op, "failed to decode response", v.error());
  if (Error e = into(*v)) return detail::OpError(call.op, "failed to decode response", e);
  return {};
}

}  // namespace tamo::agentic
