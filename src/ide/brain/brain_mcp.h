#pragma once

// The memory tools ("brain_remember", "brain_recall", "brain_forget",
// "brain_ensure_collection"): loose JSON parameters turned into calls of the
// agentic platform API client, and the results shaped as tool results.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lifecycle/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tamo::ide {

// Stateless front of the API client; calls from concurrent requests share it.
class BrainService {
 public:
  explicit BrainService(std::shared_ptr<const agentic::Client> client);

  Result<agentic::RememberResponse> Remember(const Context& ctx, const std::string& content,
                                             const std::string& type, const std::string& project,
                                             const std::string& agent_id,
                                             const std::vector<std::string>& tags) const;
  Result<agentic::RecallResponse> Recall(const Context& ctx, const std::string& query,
                                         std::int64_t top_k, const std::string& project,
                                         const std::string& type,
                                         const std::string& agent_id) const;
  Error Forget(const Context& ctx, const std::string& id) const;
  Error EnsureCollection(const Context& ctx) const;

  const agentic::Client& client() const { return *client_; }

 private:
  std::shared_ptr<const agentic::Client> client_;
};

// A service whose client reads TAMO_API_URL (default "http://localhost:8000",
// one trailing "/" removed) and TAMO_API_TOKEN now, with a 30 s timeout per
// request. Never fails.
BrainService NewBrainService();

// Runs the memory tool `name` with `params` and returns the tool result, an
// object with its keys in ascending order that the tool server writes as its
// reply: the tool's success members, {"error": text} when the call failed, or
// {"error": "unknown brain tool", "tool": name} for a name that is not one of
// the four. Parameters are read loosely: a string parameter of another JSON type
// reads as "", a number of another type as 0 (numbers are truncated toward zero).
// Tool servers pass Context::Background(), so that a call is bounded by the
// client's timeout and not cut short when the asking agent goes away.
// Blocks on HTTP: call it from a worker thread, never an I/O thread.
json::Object executeBrainTool(const BrainService& svc, const Context& ctx, std::string_view name,
                              const json::Object& params);
// As above; a null `svc` answers {"error": "brain service not configured"}.
json::Object executeBrainTool(const BrainService* svc, const Context& ctx, std::string_view name,
                              const json::Object& params);

}  // namespace tamo::ide
