#include <fmt/format.h>

#include "agent/lifecycle/client.h"

// The plan and phase endpoints. The operations without a result hand an
// unsuccessful status back as the bare APIError.

namespace tamo::agentic {

using detail::OpError;
using detail::WithQuery;

namespace {

std::string planURL(const std::string& base, std::string_view slug) {
  return base + "/v1/plans/" + EscapeSegment(slug);
}

std::string phaseURL(const std::string& base, std::string_view slug, std::string_view phase) {
  return planURL(base, slug) + "/phases/" + EscapeSegment(phase);
}

}  // namespace

Result<std::vector<Plan>> Client::ListPlans(const Context& ctx, const ListPlanOptions& opts) const {
  std::map<std::string, std::string> q;
  if (!opts.Status.empty()) q["status"] = opts.Status;
  if (opts.IncludeArchived) q["include_archived"] = "1";
  auto list = fetchAs<planListResponse>(
      ctx, {.op = "ListPlans", .method = "GET", .url = WithQuery(BaseURL + "/v1/plans", q)});
  if (!list) return Fail(list.error());
  return std::move(list->Plans);
}

Result<Plan> Client::GetPlan(const Context& ctx, std::string_view slug) const {
  if (slug.empty()) return Fail(OpError("GetPlan", "plan slug is required"));
  return fetchAs<Plan>(ctx, {.op = "GetPlan", .method = "GET", .url = planURL(BaseURL, slug)});
}

Result<planCreateResponse> Client::CreatePlan(const Context& ctx,
                                              const CreatePlanRequest& req) const {
  if (req.Title.empty()) return Fail(OpError("CreatePlan", "title is required"));
  return fetchAs<planCreateResponse>(
      ctx,
      {.op = "CreatePlan", .method = "POST", .url = BaseURL + "/v1/plans", .body = ToJSON(req)});
}

namespace {}  // namespace

Error Client::UpdatePlanStatus(const Context& ctx, std::string_view slug,
                               const PlanStatus& status) const {
  if (slug.empty()) return OpError("UpdatePlanStatus", "plan slug is required");
  return exchangeBare(ctx, {.op = "UpdatePlanStatus",
                            .method = "PATCH",
                            .url = planURL(BaseURL, slug),
                            .body = json::FromMap({{"status", json::Value(status)}})});
}

Error Client::ArchivePlan(const Context& ctx, std::string_view slug,
                          std::string_view reason) const {
  if (slug.empty()) return OpError("ArchivePlan", "plan slug is required");
  Call call{.op = "ArchivePlan", .method = "DELETE", .url = planURL(BaseURL, slug)};
  if (!reason.empty()) {
    call.body = json::FromMap({{"reason", json::Value(reason)}});
  }
  return exchangeBare(ctx, call);
}

Result<Phase> Client::GetPhase(const Context& ctx, std::string_view slug,
                               std::string_view phase) const {
  if (slug.empty() || phase.empty())
    return Fail(OpError("GetPhase", "plan slug and phase identifier are required"));
  return fetchAs<Phase>(ctx,
                        {.op = "GetPhase", .method = "GET", .url = phaseURL(BaseURL, slug, phase)});
}

Error Client::UpdatePhaseStatus(const Context& ctx, std::string_view slug, std::string_view phase,
                                const PhaseStatus& status, std::string_view notes) const {
  if (slug.empty() || phase.empty())
    return OpError("UpdatePhaseStatus", "plan slug and phase identifier are required");
  std::map<std::string, json::Value> members{{"status", json::Value(status)}};
  if (!notes.empty()) members["notes"] = json::Value(notes);
  return exchangeBare(ctx, {.op = "UpdatePhaseStatus",
                            .method = "PATCH",
                            .url = phaseURL(BaseURL, slug, phase),
                            .body = json::FromMap(members)});
}

Error Client::AddCheckpoint(const Context& ctx, std::string_view slug, std::string_view phase,
                            std::string_view note,
                            const std::map<std::string, json::Value>& context) const {
  if (slug.empty() || phase.empty() || note.empty())
    return OpError("AddCheckpoint", "plan slug, phase, and note are required");
  std::map<std::string, json::Value> members{{"note", json::Value(note)}};
  if (!context.empty()) members["context"] = json::FromMap(context);
  return exchangeBare(ctx, {.op = "AddCheckpoint",
                            .method = "POST",
                            .url = phaseURL(BaseURL, slug, phase) + "/checkpoint",
                            .body = json::FromMap(members)});
}

Error Client::UpdateTaskStatus(const Context& ctx, std::string_view slug, std::string_view phase,
                               std::int64_t task_index, std::string_view status,
                               std::string_view notes) const {
  if (slug.empty() || phase.empty())
    return OpError("UpdateTaskStatus", "plan slug and phase are required");
  std::map<std::string, json::Value> members;
  if (!status.empty()) members["status"] = json::Value(status);
  if (!notes.empty()) members["notes"] = json::Value(notes);
  return exchangeBare(
      ctx, {.op = "UpdateTaskStatus",
            .method = "PATCH",
            .url = fmt::format("{}/tasks/{}", phaseURL(BaseURL, slug, phase), task_index),
            .body = json::FromMap(members)});
}

Error Client::ToggleTask(const Context& ctx, std::string_view slug, std::string_view phase,
                         std::int64_t task_index) const {
  if (slug.empty() || phase.empty())
    return OpError("ToggleTask", "plan slug and phase are required");
  return exchangeBare(
      ctx, {.op = "ToggleTask",
            .method = "POST",
            .url = fmt::format("{}/tasks/{}/toggle", phaseURL(BaseURL, slug, phase), task_index)});
}

}  // namespace tamo::agentic
