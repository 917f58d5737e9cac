#include <fmt/format.h>

#include "agent/lifecycle/client.h"
#include "base/strings.h"

// The task endpoints, which live under "/api/tasks" rather than /v1/.

namespace tamo::agentic {

using detail::OpError;
using detail::WithQuery;

Result<std::vector<Task>> Client::ListTasks(const Context& ctx, const ListOptions& opts) const {
  std::map<std::string, std::string> q;
  if (!opts.Status.empty()) q["status"] = opts.Status;
  if (!opts.Priority.empty()) q["priority"] = opts.Priority;
  if (!opts.Project.empty()) q["project"] = opts.Project;
  if (!opts.ClaimedBy.empty()) q["claimed_by"] = opts.ClaimedBy;
  if (opts.Limit > 0) q["limit"] = std::to_string(opts.Limit);
  // Labels are joined as they are; a comma inside one is not told apart.
  if (!opts.Labels.empty()) q["labels"] = JoinStrings(opts.Labels, ",");
  return fetchAs<std::vector<Task>>(
      ctx, {.op = "ListTasks", .method = "GET", .url = WithQuery(BaseURL + "/api/tasks", q)});
}

Result<Task> Client::GetTask(const Context& ctx, std::string_view id) const {
  if (id.empty()) return Fail(OpError("GetTask", "task ID is required"));
  return fetchAs<Task>(
      ctx, {.op = "GetTask", .method = "GET", .url = BaseURL + "/api/tasks/" + EscapeSegment(id)});
}

Result<Task> Client::ClaimTask(const Context& ctx, std::string_view id) const {
  if (id.empty()) return Fail(OpError("ClaimTask", "task ID is required"));
  Call call{.op = "ClaimTask",
            .method = "POST",
            .url = BaseURL + "/api/tasks/" + EscapeSegment(id) + "/claim"};
  if (!AgentID.empty()) {
    json::Object o;
    o["agent_id"] = AgentID;
    call.body = std::move(o);
  }
  auto resp = exchange(ctx, call);
  if (!resp) return Fail(resp.error());
  // The service answers either {"task": ..., "message": ...} or the bare task.
  auto v = json::Parse(resp->body);
  if (!v) return Fail(OpError("ClaimTask", "failed to decode response", v.error()));
  ClaimResponse claim;
  if (!Decode(*v, claim) && claim.Task) return std::move(*claim.Task);
  Task task;
  if (Error e = Decode(*v, task)) return Fail(OpError("ClaimTask", "failed to decode response", e));
  return task;
}

Error Client::UpdateTask(const Context& ctx, std::string_view id, const TaskUpdate& update) const {
  if (id.empty()) return OpError("UpdateTask", "task ID is required");
  std::string url = BaseURL + "/api/tasks/" + EscapeSegment(id);
  auto resp = exchange(ctx, {.op = "UpdateTask",
                             .method = "PATCH",
                             .url = std::move(url),
                             .body = ToJSON(update),
                             .body_name = "update"});
  return resp ? Error() : resp.error();
}

Error Client::CompleteTask(const Context& ctx, std::string_view id,
                           const TaskResult& result) const {
  if (id.empty()) return OpError("CompleteTask", "task ID is required");
  auto resp = exchange(ctx, {.op = "CompleteTask",
                             .method = "POST",
                             .url = BaseURL + "/api/tasks/" + EscapeSegment(id) + "/complete",
                             .body = ToJSON(result),
                             .body_name = "result"});
  return resp ? Error() : resp.error();
}

Result<Task> Client::CreateTask(const Context& ctx, const Task& task) const {
  auto v = ToJSON(task);
  if (!v) return Fail(OpError("CreateTask", "failed to marshal task", v.error()));
  return fetchAs<Task>(ctx, {.op = "CreateTask",
                             .method = "POST",
                             .url = BaseURL + "/api/tasks",
                             .body = std::move(*v),
                             .body_name = "task"});
}

}  // namespace tamo::agentic
