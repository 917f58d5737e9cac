#include "ide/tool_server/mcp_endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "base/strings.h"

namespace tamo::ide::tools {

namespace {

constexpr std::string_view kStateless = "2026-07-28";
// Handshake revisions, newest first.
constexpr std::array<std::string_view, 2> kHandshake = {"2025-11-25", "2025-06-18"};

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// JSON-RPC and MCP error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kHeaderMismatch = -32020;
constexpr int kUnsupportedVersion = -32022;

bool supported(std::string_view v) {
  return v == kStateless || std::find(kHandshake.begin(), kHandshake.end(), v) != kHandshake.end();
}

json::Array supportedList() {
  json::Array a;
  a.emplace_back(kStateless);
  for (auto v : kHandshake) a.emplace_back(v);
  return a;
}

// One media range of an Accept header: its type and whether q is above 0.
struct Range {
  std::string type;
  bool acceptable = true;
};

std::vector<Range> acceptRanges(const net::Request& req) {
  std::vector<Range> out;
  for (const auto& value : req.headers.Values("Accept")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t semi = item.find(';');
      Range r{ToLower(TrimSpace(item.substr(0, semi))), true};
      while (semi != std::string_view::npos) {
        std::string_view params = item.substr(semi + 1);
        semi = params.find(';');
        std::string_view param = TrimSpace(params.substr(0, semi));
        if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          r.acceptable = std::strtod(std::string(param.substr(2)).c_str(), nullptr) > 0;
        }
        item = params;
      }
      if (!r.type.empty()) out.push_back(std::move(r));
    }
  }
  return out;
}

// Whether the Accept header lists `type` itself (wildcards do not count).
bool acceptNames(const std::vector<Range>& ranges, std::string_view type) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& r) { return r.acceptable && r.type == type; });
}

// Whether a reply of application/json is acceptable (no Accept header: yes).
bool acceptsJSON(const std::vector<Range>& ranges) {
  if (ranges.empty()) return true;
  return std::any_of(ranges.begin(), ranges.end(), [](const Range& r) {
    return r.acceptable &&
           (r.type == "application/json" || r.type == "application/*" || r.type == "*/*");
  });
}

bool jsonContentType(const net::Request& req) {
  std::string ct = req.headers.Get("Content-Type");
  return ToLower(TrimSpace(std::string_view(ct).substr(0, ct.find(';')))) == "application/json";
}

// Decodes the "=?base64?...?=" form of a header value; other values as they are.
std::optional<std::string> headerValue(std::string_view v) {
  constexpr std::string_view kPrefix = "=?base64?", kSuffix = "?=";
  if (!(v.size() >= kPrefix.size() + kSuffix.size() && v.starts_with(kPrefix) &&
        v.ends_with(kSuffix))) {
    return std::string(v);
  }
  return Base64Decode(v.substr(kPrefix.size(), v.size() - kPrefix.size() - kSuffix.size()));
}

bool validId(const json::Value& id) {
  if (id.is_string() || id.is_int64() || id.is_uint64()) return true;
  return id.is_double() && std::isfinite(id.get_double()) &&
         std::trunc(id.get_double()) == id.get_double();
}

// A reply to one message: HTTP status and JSON-RPC body (none for 202).
struct Reply {
  int status = 200;
  std::optional<json::Object> body;
};

json::Object rpcError(const json::Value& id, int code, std::string message,
                      json::Value data = nullptr) {
  json::Object err;
  err["code"] = code;
  err["message"] = std::move(message);
  if (!data.is_null()) err["data"] = std::move(data);
  json::Object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["error"] = std::move(err);
  return o;
}

Reply errorReply(int status, const json::Value& id, int code, std::string message,
                 json::Value data = nullptr) {
  return {status, rpcError(id, code, std::move(message), std::move(data))};
}

Reply resultReply(const json::Value& id, json::Object result) {
  json::Object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["result"] = std::move(result);
  return {200, std::move(o)};
}

Reply unsupportedVersion(const json::Value& id, std::string_view requested) {
  json::Object data;
  data["supported"] = supportedList();
  data["requested"] = requested;
  return errorReply(400, id, kUnsupportedVersion, "Unsupported protocol version", std::move(data));
}

std::string quoted(std::string_view s) { return json::Write(json::Value(s)); }

class Session {
 public:
  Session(const Registry& tools, const ServerInfo& info, const net::Request& req)
      : tools_(tools), info_(info), req_(req) {}

  Reply Handle(const json::Object& msg) {
    const json::Value* jsonrpc = msg.if_contains("jsonrpc");
    const json::Value* id = msg.if_contains("id");
    const json::Value* method = msg.if_contains("method");
    json::Value reply_id = id && validId(*id) ? *id : json::Value(nullptr);
    if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->get_string() != "2.0") {
      return errorReply(400, reply_id, kInvalidRequest, "jsonrpc must be \"2.0\"");
    }
    if (id && !validId(*id)) {
      return errorReply(400, nullptr, kInvalidRequest, "id must be a string or an integer");
    }
    if (!method) {
      // A response from the client: nothing here waits for one.
      if (id && (msg.contains("result") || msg.contains("error"))) return {202, std::nullopt};
      return errorReply(400, reply_id, kInvalidRequest, "a request needs a method");
    }
    if (!method->is_string()) {
      return errorReply(400, reply_id, kInvalidRequest, "method must be a string");
    }
    if (!id) return {202, std::nullopt};  // notifications change nothing here
    id_ = *id;
    method_ = method->get_string();

    static const json::Object kNoParams;
    const json::Object* params = &kNoParams;
    if (const json::Value* p = msg.if_contains("params"); p && !p->is_null()) {
      if (!p->is_object()) return errorReply(200, id_, kInvalidParams, "params must be an object");
      params = &p->get_object();
    }
    const json::Value* meta = params->if_contains("_meta");
    const json::Value* version =
        meta && meta->is_object() ? meta->get_object().if_contains(kMetaVersion) : nullptr;
    if (version) return stateless(*params, *version, meta->get_object());
    if (header_ == kStateless) {
      return errorReply(400, id_, kInvalidParams,
                        fmt::format("params._meta must carry {}", quoted(kMetaVersion)));
    }
    return handshake(*params);
  }

  void SetHeaderVersion(std::string v) { header_ = std::move(v); }

 private:
  // The handshake revisions: initialize, then requests on the agreed revision.
  Reply handshake(const json::Object& params) {
    if (method_ == "initialize") {
      const json::Value* asked = params.if_contains("protocolVersion");
      if (!asked || !asked->is_string()) {
        return errorReply(200, id_, kInvalidParams, "initialize needs a protocolVersion string");
      }
      std::string_view v = asked->get_string();
      bool known = std::find(kHandshake.begin(), kHandshake.end(), v) != kHandshake.end();
      json::Object result;
      result["protocolVersion"] = known ? v : kHandshake.front();
      result["capabilities"] = capabilities();
      result["serverInfo"] = serverInfo();
      result["instructions"] = info_.instructions;
      return resultReply(id_, std::move(result));
    }
    if (method_ == "ping") return resultReply(id_, {});
    if (method_ == "tools/list") return resultReply(id_, toolList());
    if (method_ == "tools/call") return call(params);
    return errorReply(200, id_, kMethodNotFound, fmt::format("method not found: {}", method_));
  }

  // The stateless revision: every request names its revision and carries the
  // client's capabilities; the headers mirror the body.
  Reply stateless(const json::Object& params, const json::Value& version,
                  const json::Object& meta) {
    if (!version.is_string()) {
      return errorReply(400, id_, kInvalidParams,
                        fmt::format("params._meta {} must be a string", quoted(kMetaVersion)));
    }
    std::string_view v = version.get_string();
    if (v != kStateless) return unsupportedVersion(id_, v);
    if (header_.empty()) {
      return errorReply(400, id_, kHeaderMismatch,
                        "Header mismatch: the MCP-Protocol-Version header is missing");
    }
    if (header_ != v) {
      return errorReply(400, id_, kHeaderMismatch,
                        fmt::format("Header mismatch: MCP-Protocol-Version header {} does not "
                                    "match body value {}",
                                    quoted(header_), quoted(v)));
    }
    if (auto r = mirrored("Mcp-Method", method_)) return *r;
    if (method_ == "tools/call") {
      const json::Value* name = params.if_contains("name");
      std::string_view body_name =
          name && name->is_string() ? std::string_view(name->get_string()) : std::string_view();
      if (auto r = mirrored("Mcp-Name", body_name)) return *r;
    }
    const json::Value* caps = meta.if_contains(kMetaCapabilities);
    if (!caps || !caps->is_object()) {
      return errorReply(
          400, id_, kInvalidParams,
          fmt::format("params._meta must carry {} (an object)", quoted(kMetaCapabilities)));
    }

    Reply r;
    if (method_ == "server/discover") {
      json::Object result;
      result["supportedVersions"] = supportedList();
      result["capabilities"] = capabilities();
      result["instructions"] = info_.instructions;
      result["ttlMs"] = 0;
      result["cacheScope"] = "public";
      r = resultReply(id_, std::move(result));
    } else if (method_ == "tools/list") {
      json::Object result = toolList();
      result["ttlMs"] = 0;
      result["cacheScope"] = "public";
      r = resultReply(id_, std::move(result));
    } else if (method_ == "tools/call") {
      r = call(params);
    } else {
      return errorReply(404, id_, kMethodNotFound, fmt::format("method not found: {}", method_));
    }
    if (r.body && r.body->contains("result")) {
      json::Object& result = r.body->at("result").get_object();
      result["resultType"] = "complete";
      json::Object m;
      m[kMetaServerInfo] = serverInfo();
      result["_meta"] = std::move(m);
    }
    return r;
  }

  // A header that must repeat a body value.
  std::optional<Reply> mirrored(std::string_view header, std::string_view body_value) {
    if (!req_.headers.Has(header)) {
      return errorReply(400, id_, kHeaderMismatch,
                        fmt::format("Header mismatch: the {} header is missing", header));
    }
    auto value = headerValue(req_.headers.Get(header));
    if (!value || *value != body_value) {
      return errorReply(400, id_, kHeaderMismatch,
                        fmt::format("Header mismatch: {} header {} does not match body value {}",
                                    header, quoted(req_.headers.Get(header)), quoted(body_value)));
    }
    return std::nullopt;
  }

  Reply call(const json::Object& params) {
    const json::Value* name = params.if_contains("name");
    if (!name || !name->is_string()) {
      return errorReply(200, id_, kInvalidParams, "tools/call needs a tool name (params.name)");
    }
    const Tool* tool = tools_.Find(name->get_string());
    if (!tool) {
      return errorReply(200, id_, kInvalidParams,
                        fmt::format("unknown tool {}", quoted(name->get_string())));
    }
    static const json::Object kNone;
    const json::Object* args = &kNone;
    if (const json::Value* a = params.if_contains("arguments"); a && !a->is_null()) {
      if (!a->is_object()) {
        return errorReply(200, id_, kInvalidParams,
                          fmt::format("invalid arguments for tool {}: arguments must be an object",
                                      quoted(tool->name)));
      }
      args = &a->get_object();
    }
    if (std::string problem = tool->Check(*args); !problem.empty()) {
      return errorReply(
          200, id_, kInvalidParams,
          fmt::format("invalid arguments for tool {}: {}", quoted(tool->name), problem));
    }
    json::Object out = tool->run(Args(args));
    bool failed = out.contains("error");

    json::Object item;
    const json::Value* image =
        tool->image_member.empty() || failed ? nullptr : out.if_contains(tool->image_member);
    if (image && image->is_string()) {
      std::string_view data = image->get_string();
      if (auto comma = data.find(','); data.starts_with("data:") && comma != data.npos) {
        data = data.substr(comma + 1);
      }
      item["type"] = "image";
      item["data"] = data;
      item["mimeType"] = "image/png";
    } else {
      item["type"] = "text";
      item["text"] = json::Write(out);
    }
    json::Object result;
    result["content"] = json::Array{std::move(item)};
    result["structuredContent"] = std::move(out);
    result["isError"] = failed;
    return resultReply(id_, std::move(result));
  }

  json::Object capabilities() const {
    json::Object tools;
    tools["listChanged"] = false;
    json::Object caps;
    caps["tools"] = std::move(tools);
    return caps;
  }

  json::Object serverInfo() const {
    json::Object o;
    o["name"] = info_.name;
    o["version"] = info_.version;
    return o;
  }

  json::Object toolList() const {
    json::Array list;
    for (const auto& t : tools_.All()) {
      json::Object o;
      o["name"] = t.name;
      o["description"] = t.description;
      o["inputSchema"] = t.InputSchema();
      list.push_back(std::move(o));
    }
    json::Object result;
    result["tools"] = std::move(list);
    return result;
  }

  const Registry& tools_;
  const ServerInfo& info_;
  const net::Request& req_;
  std::string header_;
  json::Value id_;
  std::string method_;
};

void send(net::Response& resp, const Reply& r) {
  resp.status = r.status;
  if (!r.body) {
    resp.headers.Del("Content-Type");
    resp.body.clear();
    return;
  }
  resp.headers.Set("Content-Type", "application/json");
  resp.body = json::WriteLine(*r.body);
}

}  // namespace

McpEndpoint::McpEndpoint(const Registry& tools, ServerInfo info)
    : tools_(tools), info_(std::move(info)) {}

bool McpEndpoint::Serve(const net::Request& req, net::Response& resp) const {
  auto ranges = acceptRanges(req);
  if (req.method == "GET") {
    if (!acceptNames(ranges, "text/event-stream") || acceptNames(ranges, "application/json")) {
      return false;
    }
    resp.headers.Set("Allow", "POST");
    send(resp, errorReply(405, nullptr, kInvalidRequest,
                          "this server opens no event stream: send requests with POST"));
    return true;
  }
  if (req.method != "POST") return false;

  // Without a readable JSON-RPC body, the headers tell whether MCP was meant.
  bool declared = req.headers.Has("MCP-Protocol-Version") ||
                  acceptNames(ranges, "text/event-stream") || jsonContentType(req);
  auto body = req.Body(std::numeric_limits<size_t>::max());
  if (!body || body->size() > kMaxMessage) {
    if (!declared) return false;
    send(resp, errorReply(413, nullptr, kInvalidRequest,
                          fmt::format("message larger than {} bytes", kMaxMessage)));
    return true;
  }
  auto value = json::Parse(*body);
  if (!value) {
    if (!declared) return false;
    send(resp,
         errorReply(400, nullptr, kParseError, "parse error: the body is not one JSON value"));
    return true;
  }
  auto isMessage = [](const json::Value& v) {
    return v.is_object() && v.get_object().contains("jsonrpc");
  };
  bool batch = value->is_array() && !value->get_array().empty() &&
               std::all_of(value->get_array().begin(), value->get_array().end(), isMessage);
  if (!isMessage(*value) && !batch) return false;

  json::Value id = nullptr;
  if (!batch) {
    if (const json::Value* i = value->get_object().if_contains("id"); i && validId(*i)) id = *i;
  }
  if (!jsonContentType(req)) {
    send(resp, errorReply(415, id, kInvalidRequest, "Content-Type must be application/json"));
    return true;
  }
  if (!acceptsJSON(ranges)) {
    send(resp, errorReply(406, id, kInvalidRequest,
                          "the Accept header must allow application/json replies"));
    return true;
  }
  std::string header(req.headers.Get("MCP-Protocol-Version"));
  if (req.headers.Has("MCP-Protocol-Version") && !supported(header)) {
    send(resp, unsupportedVersion(id, header));
    return true;
  }
  if (batch) {
    send(resp, errorReply(400, nullptr, kInvalidRequest, "batches of messages are not supported"));
    return true;
  }
  Session session(tools_, info_, req);
  session.SetHeaderVersion(header);
  send(resp, session.Handle(value->get_object()));
  return true;
}

}  // namespace tamo::ide::tools
