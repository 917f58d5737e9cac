#include "ide/guard/call_routing.h"

#include "ide/tool_server/call_body.h"

namespace tamo::ide {
namespace {

// Small enough to read twice without delaying the other connections.
constexpr size_t kInlineBody = 16 << 10;

}  // namespace

bool NotPost(const net::Request& req) { return req.method != "POST"; }

std::function<bool(const net::Request&)> InlineCalls(
    std::function<bool(std::string_view tool)> never_blocks) {
  return [never_blocks = std::move(never_blocks)](const net::Request& req) {
    if (req.method != "POST") return true;
    if (!req.Body(kInlineBody)) return false;
    auto call = tools::ReadCallBody(req);
    return !call || never_blocks(call->tool);
  };
}

}  // namespace tamo::ide
