#include "agent/lifecycle/types.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/time_format.h"

namespace tamo::agentic {

namespace {

using json::Object;
using json::Value;

Value strings(const std::vector<std::string>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

Value mapValue(const std::map<std::string, Value>& m) { return json::FromMap(m); }

// Members marked "omitted when empty" in the wire records.
void putString(Object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putStrings(Object& o, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = strings(v);
}
void putInt(Object& o, std::string_view key, std::int64_t v) {
  if (v != 0) o[key] = v;
}
void putDouble(Object& o, std::string_view key, double v) {
  if (v != 0) o[key] = v;
}

}  // namespace

// ---- timestamps ----------------------------------------------------------------

Timestamp Timestamp::FromSystem(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  Timestamp ts;
  auto ns = time_point_cast<nanoseconds>(t);
  ts.seconds = floor<std::chrono::seconds>(ns);
  ts.nanos = static_cast<std::int32_t>((ns - ts.seconds).count());
  return ts;
}

bool Timestamp::IsZero() const { return seconds == Timestamp{}.seconds && nanos == 0; }

namespace {

// The wall-clock text in the timestamp's own zone, with a year of any width.
std::string formatUnchecked(const Timestamp& t) {
  using namespace std::chrono;
  auto local = t.seconds + std::chrono::seconds(t.offset);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<std::chrono::seconds> hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (t.nanos > 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    int off = t.offset / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
  }
  return out;
}

}  // namespace

std::string FormatTimestamp(const Timestamp& t) { return formatUnchecked(t); }

bool ParseTimestamp(std::string_view s, Timestamp& out) {
  Timestamp t;
  int offset;
  if (!ParseRfc3339(s, t.seconds, t.nanos, &offset)) return false;
  t.offset = offset;
  out = t;
  return true;
}

Result<Value> ToJSON(const Timestamp& t) {
  std::string text = formatUnchecked(t);
  // Years beyond four digits and offsets of a day or more have no RFC 3339 form.
  const char* why = nullptr;
  if (text.size() < 5 || text[4] != '-' || text[0] == '-')
    why = "year outside of range [0,9999]";
  else if (t.offset <= -86400 || t.offset >= 86400)
    why = "timezone hour outside of range [0,23]";
  if (why)
    return Fail(NewError(fmt::format(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: {}", why)));
  return Value(text);
}

Error Decode(const Value& v, Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return NewError("Time.UnmarshalJSON: input is not a JSON string");
  std::string_view s = v.get_string();
  if (!ParseTimestamp(s, out))
    return NewError(fmt::format("parsing time {}: not RFC 3339 text", Quote(s)));
  return {};
}

// ---- records sent ----------------------------------------------------------------

Value ToJSON(const RememberRequest& r) {
  Object o;
  o["content"] = r.Content;
  o["type"] = r.Type;
  putString(o, "project", r.Project);
  putString(o, "agent_id", r.AgentID);
  putStrings(o, "tags", r.Tags);
  putDouble(o, "confidence", r.Confidence);
  putString(o, "supersedes_id", r.SupersedesID);
  putString(o, "source", r.Source);
  return o;
}

Value ToJSON(const RecallRequest& r) {
  Object o;
  o["query"] = r.Query;
  putInt(o, "top_k", r.TopK);
  putString(o, "project", r.Project);
  putString(o, "type", r.Type);
  putString(o, "agent_id", r.AgentID);
  if (r.MinConfidence) o["min_confidence"] = *r.MinConfidence;
  return o;
}

Value ToJSON(const Memory& m) {
  Object o;
  o["id"] = m.ID;
  putString(o, "agent_id", m.AgentID);
  o["type"] = m.Type;
  o["content"] = m.Content;
  putStrings(o, "tags", m.Tags);
  putString(o, "project", m.Project);
  putDouble(o, "confidence", m.Confidence);
  putString(o, "supersedes_id", m.SupersedesID);
  putString(o, "expires_at", m.ExpiresAt);
  putString(o, "created_at", m.CreatedAt);
  putString(o, "updated_at", m.UpdatedAt);
  return o;
}

Result<Value> ToJSON(const Task& t) {
  Object o;
  auto stamp = [&](std::string_view key, const Timestamp& ts) -> Error {
    auto v = ToJSON(ts);
    if (!v) return v.error();
    o[key] = std::move(*v);
    return {};
  };
  o["id"] = t.ID;
  o["title"] = t.Title;
  o["description"] = t.Description;
  o["priority"] = t.Priority;
  o["status"] = t.Status;
  putStrings(o, "labels", t.Labels);
  putStrings(o, "files", t.Files);
  if (Error e = stamp("created_at", t.CreatedAt)) return Fail(e);
  if (Error e = stamp("updated_at", t.UpdatedAt)) return Fail(e);
  putString(o, "claimed_by", t.ClaimedBy);
  if (t.ClaimedAt)
    if (Error e = stamp("claimed_at", *t.ClaimedAt)) return Fail(e);
  putString(o, "project", t.Project);
  putStrings(o, "dependencies", t.Dependencies);
  putStrings(o, "blockers", t.Blockers);
  putInt(o, "max_retries", t.MaxRetries);
  putInt(o, "retry_count", t.RetryCount);
  if (t.LastAttempt)
    if (Error e = stamp("last_attempt", *t.LastAttempt)) return Fail(e);
  putString(o, "fail_reason", t.FailReason);
  return Value(std::move(o));
}

Value ToJSON(const TaskUpdate& u) {
  Object o;
  putString(o, "status", u.Status);
  putInt(o, "progress", u.Progress);
  putString(o, "notes", u.Notes);
  return o;
}

Value ToJSON(const TaskResult& r) {
  Object o;
  o["success"] = r.Success;
  putString(o, "output", r.Output);
  putStrings(o, "artifacts", r.Artifacts);
  putString(o, "error_message", r.ErrorMessage);
  return o;
}

Value ToJSON(const CreatePhaseInput& p) {
  Object o;
  o["name"] = p.Name;
  putString(o, "description", p.Description);
  putStrings(o, "tasks", p.Tasks);
  return o;
}

Value ToJSON(const CreatePlanRequest& r) {
  Object o;
  o["title"] = r.Title;
  putString(o, "slug", r.Slug);
  putString(o, "description", r.Description);
  if (!r.Context.empty()) o["context"] = mapValue(r.Context);
  if (!r.Phases.empty()) {
    json::Array a;
    for (const auto& p : r.Phases) a.push_back(ToJSON(p));
    o["phases"] = std::move(a);
  }
  return o;
}

Value ToJSON(const StartSessionRequest& r) {
  Object o;
  o["agent_type"] = r.AgentType;
  putString(o, "plan_slug", r.PlanSlug);
  if (!r.Context.empty()) o["context"] = mapValue(r.Context);
  return o;
}

Value ToJSON(const EndSessionRequest& r) {
  Object o;
  o["status"] = r.Status;
  putString(o, "summary", r.Summary);
  return o;
}

Value ToJSON(const ScoreContentRequest& r) {
  Object o;
  o["text"] = r.Text;
  putString(o, "prompt", r.Prompt);
  return o;
}

Value ToJSON(const ScoreImprintRequest& r) {
  Object o;
  o["text"] = r.Text;
  return o;
}

// ---- records read ----------------------------------------------------------------

Error Decode(const Value& v, RememberResponse& out) {
  json::Fields f(v, "RememberResponse");
  f("id", out.ID)("type", out.Type)("project", out.Project)("created_at", out.CreatedAt);
  return f.Done();
}

Error Decode(const Value& v, Memory& out) {
  json::Fields f(v, "Memory");
  f("id", out.ID)("agent_id", out.AgentID)("type", out.Type)("content", out.Content);
  f("tags", out.Tags)("project", out.Project)("confidence", out.Confidence);
  f("supersedes_id", out.SupersedesID)("expires_at", out.ExpiresAt);
  f("created_at", out.CreatedAt)("updated_at", out.UpdatedAt);
  return f.Done();
}

Error Decode(const Value& v, RecallResponse& out) {
  json::Fields f(v, "RecallResponse");
  f("memories", out.Memories)("scores", out.Scores);
  return f.Done();
}

Error Decode(const Value& v, Task& out) {
  json::Fields f(v, "Task");
  f("id", out.ID)("title", out.Title)("description", out.Description);
  f("priority", out.Priority)("status", out.Status)("labels", out.Labels)("files", out.Files);
  f("created_at", out.CreatedAt)("updated_at", out.UpdatedAt);
  f("claimed_by", out.ClaimedBy)("claimed_at", out.ClaimedAt)("project", out.Project);
  f("dependencies", out.Dependencies)("blockers", out.Blockers);
  f("max_retries", out.MaxRetries)("retry_count", out.RetryCount);
  f("last_attempt", out.LastAttempt)("fail_reason", out.FailReason);
  return f.Done();
}

Error Decode(const Value& v, ClaimResponse& out) {
  json::Fields f(v, "ClaimResponse");
  f("task", out.Task)("message", out.Message);
  return f.Done();
}

Error Decode(const Value& v, Progress& out) {
  json::Fields f(v, "Progress");
  f("total", out.Total)("completed", out.Completed)("in_progress", out.InProgress);
  f("pending", out.Pending)("percentage", out.Percentage);
  return f.Done();
}

Error Decode(const Value& v, TaskProgress& out) {
  json::Fields f(v, "TaskProgress");
  f("total", out.Total)("completed", out.Completed)("pending", out.Pending);
  f("percentage", out.Percentage);
  return f.Done();
}

Error Decode(const Value& v, PhaseTask& out) {
  if (v.is_string()) {
    out.Name = std::string(v.get_string());
    out.Status = "pending";
    return {};
  }
  json::Fields f(v, "PhaseTask");
  f("name", out.Name)("status", out.Status)("notes", out.Notes);
  return f.Done();
}

Error Decode(const Value& v, Phase& out) {
  json::Fields f(v, "Phase");
  f("id", out.ID)("order", out.Order)("name", out.Name)("description", out.Description);
  f("status", out.Status)("tasks", out.Tasks)("task_progress", out.TaskProgress);
  f("remaining_tasks", out.RemainingTasks)("dependencies", out.Dependencies);
  f("dependency_blockers", out.DependencyBlockers)("can_start", out.CanStart);
  f("checkpoints", out.Checkpoints)("started_at", out.StartedAt);
  f("completed_at", out.CompletedAt)("metadata", out.Metadata);
  return f.Done();
}

Error Decode(const Value& v, Plan& out) {
  json::Fields f(v, "Plan");
  f("slug", out.Slug)("title", out.Title)("description", out.Description);
  f("status", out.Status)("current_phase", out.CurrentPhase)("progress", out.Progress);
  f("phases", out.Phases)("metadata", out.Metadata)("created_at", out.CreatedAt);
  f("updated_at", out.UpdatedAt);
  return f.Done();
}

Error Decode(const Value& v, planListResponse& out) {
  json::Fields f(v, "planListResponse");
  f("plans", out.Plans)("total", out.Total);
  return f.Done();
}

Error Decode(const Value& v, planCreateResponse& out) {
  json::Fields f(v, "planCreateResponse");
  f("slug", out.Slug)("title", out.Title)("status", out.Status)("phases", out.Phases);
  return f.Done();
}

Error Decode(const Value& v, Session& out) {
  json::Fields f(v, "Session");
  f("session_id", out.SessionID)("agent_type", out.AgentType)("status", out.Status);
  f("plan_slug", out.PlanSlug)("plan", out.Plan)("duration", out.Duration);
  f("started_at", out.StartedAt)("last_active_at", out.LastActiveAt)("ended_at", out.EndedAt);
  f("action_count", out.ActionCount)("artifact_count", out.ArtifactCount);
  f("context_summary", out.ContextSummary)("handoff_notes", out.HandoffNotes);
  f("continued_from", out.ContinuedFrom);
  return f.Done();
}

Error Decode(const Value& v, sessionListResponse& out) {
  json::Fields f(v, "sessionListResponse");
  f("sessions", out.Sessions)("total", out.Total);
  return f.Done();
}

Error Decode(const Value& v, sessionStartResponse& out) {
  json::Fields f(v, "sessionStartResponse");
  f("session_id", out.SessionID)("agent_type", out.AgentType)("plan", out.Plan);
  f("status", out.Status);
  return f.Done();
}

Error Decode(const Value& v, sessionContinueResponse& out) {
  json::Fields f(v, "sessionContinueResponse");
  f("session_id", out.SessionID)("agent_type", out.AgentType)("plan", out.Plan);
  f("status", out.Status)("continued_from", out.ContinuedFrom);
  return f.Done();
}

Error Decode(const Value& v, ScoreHealthResponse& out) {
  json::Fields f(v, "ScoreHealthResponse");
  f("status", out.Status)("upstream_status", out.UpstreamStatus);
  return f.Done();
}

}  // namespace tamo::agentic
