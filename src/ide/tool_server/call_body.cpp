#include "ide/tool_server/call_body.h"

#include <limits>
#include <string_view>

namespace tamo::ide::tools {

std::optional<CallRequest> ReadCallBody(const net::Request& req, size_t limit) {
  auto body = req.Body(std::numeric_limits<size_t>::max());
  if (!body) return std::nullopt;
  // Only the first value counts, so bytes past the limit matter only when that
  // value does not end before it. A call body's value is an object (or null),
  // which ends with its own closing character.
  std::string_view text = *body;
  if (text.size() > limit) text = text.substr(0, limit);
  auto value = json::ParseFirst(text);
  if (!value) return std::nullopt;

  CallRequest out;
  if (value->is_null()) return out;
  if (!value->is_object()) return std::nullopt;
  const json::Object& obj = value->get_object();
  if (const json::Value* t = json::Field(obj, "tool"); t && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    out.tool = std::string(t->get_string());
  }
  if (const json::Value* p = json::Field(obj, "params"); p && !p->is_null()) {
    if (!p->is_object()) return std::nullopt;
    out.params = p->get_object();
    out.has_params = true;
  }
  return out;
}

void ServeCall(const net::Request& req, net::Response& resp,
               const std::function<json::Object(const CallRequest&)>& run) {
  if (req.method != "POST") {
    net::PlainError(resp, "Method not allowed", 405);
    return;
  }
  auto call = ReadCallBody(req);
  if (!call) {
    net::PlainError(resp, "invalid request body", 400);
    return;
  }
  json::Object reply = run(*call);
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = json::WriteLine(reply);
}

}  // namespace tamo::ide::tools
