#pragma once

// The records of the agentic platform API, with their JSON forms. Records sent
// to the service have a ToJSON that writes their members in declaration order
// and leaves out the members marked "omitted when empty"; records read from it
// have a Decode overload with the JSON reading rules of base/json. Every member
// has a default initializer, so designated initializers may leave any out.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tamo::agentic {

// A point in time as the task endpoints carry it: the instant and the zone
// offset it was written with, so that a task read and sent back keeps its text.
struct Timestamp {
  // Default: the zero time, 0001-01-01T00:00:00Z.
  std::chrono::sys_seconds seconds{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  std::int32_t nanos = 0;   // 0 to 999'999'999
  std::int32_t offset = 0;  // seconds east of UTC

  static Timestamp FromSystem(std::chrono::system_clock::time_point t);  // in UTC
  bool IsZero() const;
  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 with fractional seconds only as far as needed ("2026-03-11T13:02:40.5Z").
std::string FormatTimestamp(const Timestamp& t);
// Parses RFC 3339 text; false when `text` is not RFC 3339.
bool ParseTimestamp(std::string_view text, Timestamp& out);

using TaskStatus = std::string;
using TaskPriority = std::string;
using PlanStatus = std::string;
using PhaseStatus = std::string;
using SessionStatus = std::string;

// ---- memory ("brain") ------------------------------------------------------

struct RememberRequest {
  std::string Content{};
  std::string Type{};
  std::string Project{};
  std::string AgentID{};
  std::vector<std::string> Tags{};
  double Confidence = 0;
  std::string SupersedesID{};
  std::string Source{};
};

struct RememberResponse {
  std::string ID{};
  std::string Type{};
  std::string Project{};
  std::string CreatedAt{};
};

struct RecallRequest {
  std::string Query{};
  std::int64_t TopK = 0;
  std::string Project{};
  std::string Type{};
  std::string AgentID{};
  std::optional<double> MinConfidence{};  // a given 0 is sent
};

struct Memory {
  std::string ID{};
  std::string AgentID{};
  std::string Type{};
  std::string Content{};
  std::vector<std::string> Tags{};
  std::string Project{};
  double Confidence = 0;
  std::string SupersedesID{};
  std::string ExpiresAt{};
  std::string CreatedAt{};
  std::string UpdatedAt{};
};

struct RecallResponse {
  // Absent when the service sent none or null; an empty list or map it sent stays.
  std::optional<std::vector<Memory>> Memories{};
  std::optional<std::map<std::string, double>> Scores{};
};

// ---- tasks -----------------------------------------------------------------

struct Task {
  std::string ID{};
  std::string Title{};
  std::string Description{};
  TaskPriority Priority{};
  TaskStatus Status{};
  std::vector<std::string> Labels{};
  std::vector<std::string> Files{};
  Timestamp CreatedAt{};
  Timestamp UpdatedAt{};
  std::string ClaimedBy{};
  std::optional<Timestamp> ClaimedAt{};
  std::string Project{};
  std::vector<std::string> Dependencies{};
  std::vector<std::string> Blockers{};
  std::int64_t MaxRetries = 0;
  std::int64_t RetryCount = 0;
  std::optional<Timestamp> LastAttempt{};
  std::string FailReason{};
};

struct TaskUpdate {
  TaskStatus Status{};
  std::int64_t Progress = 0;
  std::string Notes{};
};

struct TaskResult {
  bool Success = false;
  std::string Output{};
  std::vector<std::string> Artifacts{};
  std::string ErrorMessage{};
};

struct ListOptions {
  TaskStatus Status{};
  std::vector<std::string> Labels{};
  TaskPriority Priority{};
  std::int64_t Limit = 0;
  std::string Project{};
  std::string ClaimedBy{};
};

struct ClaimResponse {
  std::optional<agentic::Task> Task{};
  std::string Message{};
};

// ---- plans and phases ------------------------------------------------------

struct CreatePhaseInput {
  std::string Name{};
  std::string Description{};
  std::vector<std::string> Tasks{};
};

struct CreatePlanRequest {
  std::string Title{};
  std::string Slug{};
  std::string Description{};
  std::map<std::string, json::Value> Context{};
  std::vector<CreatePhaseInput> Phases{};
};

struct ListPlanOptions {
  PlanStatus Status{};
  bool IncludeArchived = false;
};

struct Progress {
  std::int64_t Total = 0;
  std::int64_t Completed = 0;
  std::int64_t InProgress = 0;
  std::int64_t Pending = 0;
  std::int64_t Percentage = 0;
};

struct TaskProgress {
  std::int64_t Total = 0;
  std::int64_t Completed = 0;
  std::int64_t Pending = 0;
  std::int64_t Percentage = 0;
};

// One checklist entry of a phase; the service sends it as a plain string (a
// pending task of that name) or as an object.
struct PhaseTask {
  std::string Name{};
  std::string Status{};
  std::string Notes{};
};

struct Phase {
  std::int64_t ID = 0;
  std::int64_t Order = 0;
  std::string Name{};
  std::string Description{};
  PhaseStatus Status{};
  std::vector<PhaseTask> Tasks{};
  agentic::TaskProgress TaskProgress{};
  std::vector<std::string> RemainingTasks{};
  std::vector<std::int64_t> Dependencies{};
  std::vector<std::string> DependencyBlockers{};
  bool CanStart = false;
  std::vector<json::Value> Checkpoints{};
  std::string StartedAt{};
  std::string CompletedAt{};
  json::Value Metadata{};
};

struct Plan {
  std::string Slug{};
  std::string Title{};
  std::string Description{};
  PlanStatus Status{};
  std::int64_t CurrentPhase = 0;
  agentic::Progress Progress{};
  std::vector<Phase> Phases{};
  json::Value Metadata{};
  std::string CreatedAt{};
  std::string UpdatedAt{};
};

struct planListResponse {
  std::vector<Plan> Plans{};
  std::int64_t Total = 0;
};

struct planCreateResponse {
  std::string Slug{};
  std::string Title{};
  std::string Status{};
  std::int64_t Phases = 0;  // the number of phases created
};

// ---- sessions and scoring --------------------------------------------------

struct StartSessionRequest {
  std::string AgentType{};
  std::string PlanSlug{};
  std::map<std::string, json::Value> Context{};
};

struct EndSessionRequest {
  std::string Status{};
  std::string Summary{};
};

struct ScoreContentRequest {
  std::string Text{};
  std::string Prompt{};
};

struct ScoreImprintRequest {
  std::string Text{};
};

struct ListSessionOptions {
  SessionStatus Status{};
  std::string PlanSlug{};
  std::int64_t Limit = 0;
};

struct Session {
  std::string SessionID{};
  std::string AgentType{};
  SessionStatus Status{};
  std::string PlanSlug{};
  std::string Plan{};
  std::string Duration{};
  std::string StartedAt{};
  std::string LastActiveAt{};
  std::string EndedAt{};
  std::int64_t ActionCount = 0;
  std::int64_t ArtifactCount = 0;
  std::map<std::string, json::Value> ContextSummary{};
  std::string HandoffNotes{};
  std::string ContinuedFrom{};
};

struct sessionListResponse {
  std::vector<Session> Sessions{};
  std::int64_t Total = 0;
};

struct sessionStartResponse {
  std::string SessionID{};
  std::string AgentType{};
  std::string Plan{};
  std::string Status{};
};

struct sessionContinueResponse {
  std::string SessionID{};
  std::string AgentType{};
  std::string Plan{};
  std::string Status{};
  std::string ContinuedFrom{};
};

// The scoring service's verdict, as it comes.
using ScoreResult = std::map<std::string, json::Value>;

struct ScoreHealthResponse {
  std::string Status{};
  std::int64_t UpstreamStatus = 0;
};

// ---- JSON forms --------------------------------------------------------------

// Fails only for values JSON cannot hold (a timestamp outside years 0-9999).
Result<json::Value> ToJSON(const Timestamp& t);
json::Value ToJSON(const RememberRequest& r);
json::Value ToJSON(const RecallRequest& r);
json::Value ToJSON(const Memory& m);
Result<json::Value> ToJSON(const Task& t);
json::Value ToJSON(const TaskUpdate& u);
json::Value ToJSON(const TaskResult& r);
json::Value ToJSON(const CreatePhaseInput& p);
json::Value ToJSON(const CreatePlanRequest& r);
json::Value ToJSON(const StartSessionRequest& r);
json::Value ToJSON(const EndSessionRequest& r);
json::Value ToJSON(const ScoreContentRequest& r);
json::Value ToJSON(const ScoreImprintRequest& r);

Error Decode(const json::Value& v, Timestamp& out);
Error Decode(const json::Value& v, RememberResponse& out);
Error Decode(const json::Value& v, Memory& out);
Error Decode(const json::Value& v, RecallResponse& out);
Error Decode(const json::Value& v, Task& out);
Error Decode(const json::Value& v, ClaimResponse& out);
Error Decode(const json::Value& v, Progress& out);
Error Decode(const json::Value& v, TaskProgress& out);
Error Decode(const json::Value& v, PhaseTask& out);
Error Decode(const json::Value& v, Phase& out);
Error Decode(const json::Value& v, Plan& out);
Error Decode(const json::Value& v, planListResponse& out);
Error Decode(const json::Value& v, planCreateResponse& out);
Error Decode(const json::Value& v, Session& out);
Error Decode(const json::Value& v, sessionListResponse& out);
Error Decode(const json::Value& v, sessionStartResponse& out);
Error Decode(const json::Value& v, sessionContinueResponse& out);
Error Decode(const json::Value& v, ScoreHealthResponse& out);

}  // namespace tamo::agentic
