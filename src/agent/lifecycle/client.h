#pragma once

// The typed client of the agentic platform's HTTP/JSON API: memory, health,
// tasks, plans and phases, sessions and scoring. Every operation takes a
// context first and reports failures as operation errors whose operation is
// "agentic.Client.<Operation>"; an unsuccessful HTTP status is an APIError,
// wrapped as "API error" except where an operation's comment says otherwise.
// The bearer token is sent only in the Authorization header and never appears
// in an error text.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lifecycle/types.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "net/http_client.h"

namespace tamo::agentic {

// The error value for an unsuccessful HTTP status; reach it with
// err.As<agentic::APIError>(). Text: Message, then ": " and Details when set.
class APIError : public ErrorImpl {
 public:
  std::int64_t Code = 0;  // the HTTP status of the response
  std::string Message;    // the service's message, or "HTTP <status>: <reason>"
  std::string Details;    // extra text; for a body that is not an error object, the body

  std::string Text() const override;
};

// Escapes `s` as one URL path segment: letters, digits, "-_.~" and "$&+:=@" stay.
std::string EscapeSegment(std::string_view s);
// Form-encodes `params` (sorted by key): spaces as "+", every byte other than
// letters, digits and "-_.~" as %XX.
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// The client. It holds no state beyond its settings and no lock: several threads
// may use one client at once as long as nobody changes its fields meanwhile.
struct Client {
  std::string BaseURL;  // scheme, host, optional port and path prefix; no trailing "/"
  std::string Token;    // the bearer token; may be empty
  // Sends the requests; its timeout is the caller's choice. Null: a shared client
  // without a timeout.
  std::shared_ptr<const net::HttpClient> HTTPClient;
  std::string AgentID;  // sent only by ClaimTask

  // ---- memory and health
  Result<RememberResponse> Remember(const Context& ctx, const RememberRequest& req) const;
  Result<RecallResponse> Recall(const Context& ctx, const RecallRequest& req) const;
  Error Forget(const Context& ctx, std::string_view memory_id) const;
  Error EnsureCollection(const Context& ctx) const;
  // Any status below 400 counts as healthy; the body is not read.
  Error Ping(const Context& ctx) const;

  // ---- tasks (under "/api/tasks")
  Result<std::vector<Task>> ListTasks(const Context& ctx, const ListOptions& opts) const;
  Result<Task> GetTask(const Context& ctx, std::string_view id) const;
  // The service answers either {"task": ..., "message": ...} or the bare task.
  Result<Task> ClaimTask(const Context& ctx, std::string_view id) const;
  Error UpdateTask(const Context& ctx, std::string_view id, const TaskUpdate& update) const;
  Error CompleteTask(const Context& ctx, std::string_view id, const TaskResult& result) const;
  Result<Task> CreateTask(const Context& ctx, const Task& task) const;

  // ---- plans and phases. The operations that return only an Error hand back an
  // unsuccessful status as the bare APIError, not wrapped in an operation error.
  Result<std::vector<Plan>> ListPlans(const Context& ctx, const ListPlanOptions& opts) const;
  Result<Plan> GetPlan(const Context& ctx, std::string_view slug) const;
  Result<planCreateResponse> CreatePlan(const Context& ctx, const CreatePlanRequest& req) const;
  Error UpdatePlanStatus(const Context& ctx, std::string_view slug, const PlanStatus& status) const;
  Error ArchivePlan(const Context& ctx, std::string_view slug, std::string_view reason) const;
  Result<Phase> GetPhase(const Context& ctx, std::string_view slug, std::string_view phase) const;
  Error UpdatePhaseStatus(const Context& ctx, std::string_view slug, std::string_view phase,
                          const PhaseStatus& status, std::string_view notes) const;
  Error AddCheckpoint(const Context& ctx, std::string_view slug, std::string_view phase,
                      std::string_view note,
                      const std::map<std::string, json::Value>& context) const;
  Error UpdateTaskStatus(const Context& ctx, std::string_view slug, std::string_view phase,
                         std::int64_t task_index, std::string_view status,
                         std::string_view notes) const;
  Error ToggleTask(const Context& ctx, std::string_view slug, std::string_view phase,
                   std::int64_t task_index) const;

  // ---- sessions and scoring. EndSession hands back an unsuccessful status as
  // the bare APIError; ScoreHealth sends no Authorization header.
  Result<std::vector<Session>> ListSessions(const Context& ctx,
                                            const ListSessionOptions& opts) const;
  Result<Session> GetSession(const Context& ctx, std::string_view id) const;
  Result<sessionStartResponse> StartSession(const Context& ctx,
                                            const StartSessionRequest& req) const;
  Error EndSession(const Context& ctx, std::string_view id, std::string_view status,
                   std::string_view summary) const;
  Result<sessionContinueResponse> ContinueSession(const Context& ctx, std::string_view previous_id,
                                                  std::string_view agent_type) const;
  Result<ScoreResult> ScoreContent(const Context& ctx, const ScoreContentRequest& req) const;
  Result<ScoreResult> ScoreImprint(const Context& ctx, const ScoreImprintRequest& req) const;
  Result<ScoreHealthResponse> ScoreHealth(const Context& ctx) const;

 private:
  // One request as the endpoints describe it, with its JSON body if any.
  struct Call {
    std::string_view op;  // the operation's name, e.g. "Remember"
    std::string_view method;
    std::string url;
    // Encoded when sent; one JSON cannot hold fails as "failed to marshal <body_name>".
    std::optional<json::Value> body = std::nullopt;
    std::string_view body_name = "request";
    bool authorize = true;
  };

  // Encodes the body, builds the request, sets the headers and sends it:
  // "failed to marshal ..." / "failed to create request" / "request failed".
  Result<net::ClientResponse> send(const Context& ctx, const Call& call) const;
  // send, then the status check wrapped as "API error".
  Result<net::ClientResponse> exchange(const Context& ctx, const Call& call) const;
  // send, then the status check's own error, unwrapped.
  Error exchangeBare(const Context& ctx, const Call& call) const;
  // exchange, then one JSON value of the body decoded by `into`.
  Error fetch(const Context& ctx, const Call& call,
              const std::function<Error(const json::Value&)>& into) const;

  template <class T>
  Result<T> fetchAs(const Context& ctx, const Call& call) const {
    T out{};
    if (Error e = fetch(ctx, call, [&](const json::Value& v) {
          using tamo::json::Decode;
          return Decode(v, out);
        }))
      return Fail(e);
    return out;
  }
};

namespace detail {
// Encodes a request body; a value JSON cannot hold (NaN, infinities) is an error.
Result<std::string> Marshal(const json::Value& v);
// "agentic.Client.<op>" with the message and cause.
Error OpError(std::string_view op, std::string msg, Error cause = {});
// `url`, plus "?" and the encoded query when there are parameters.
std::string WithQuery(std::string url, const std::map<std::string, std::string>& params);
}  // namespace detail

// The response body's check: success for 2xx, otherwise the APIError.
Error checkResponse(const net::ClientResponse& resp);
// The headers every request carries (Authorization only when `authorize`).
void setHeaders(net::Headers& headers, const std::string& token, bool authorize = true);

}  // namespace tamo::agentic
