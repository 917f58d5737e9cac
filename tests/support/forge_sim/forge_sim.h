#pragma once

// An in-memory Forgejo forge speaking the part of the REST API v1 that the
// system uses, with Forgejo's answers, status codes, error bodies and paging
// headers. Tests build its state in code or from a fixture file, start it on
// 127.0.0.1 port 0, point a client at URL() and read back the state and the log
// of received requests. Every method is thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_format.h"
#include "net/headers.h"
#include "net/http_server.h"

namespace tamo::forgesim {

struct User {
  int64_t id = 0;  // assigned when 0
  std::string login{};
  std::string full_name{};
  std::string email{};
  bool is_admin = false;
};

struct Org {
  int64_t id = 0;
  std::string name{};
  std::string full_name{};
  std::string description{};
  std::string website{};
  std::string location{};
  std::string visibility = "public";
  std::vector<std::string> members{};  // logins
};

struct Label {
  int64_t id = 0;
  std::string name{};
  std::string color = "ededed";  // six hex digits, no "#"
  std::string description{};
  bool exclusive = false;
  bool is_archived = false;
};

struct Comment {
  int64_t id = 0;
  std::string user{};  // login
  std::string body{};
  SystemTime created_at{};  // set by the forge when zero
  SystemTime updated_at{};
};

struct Review {
  int64_t id = 0;
  std::string user{};
  std::string state = "COMMENT";  // APPROVED, REQUEST_CHANGES, COMMENT, PENDING, REQUEST_REVIEW
  std::string body{};
  std::string commit_id{};
  bool stale = false;
  bool official = false;
  bool dismissed = false;
  std::string dismiss_message{};  // the message of the dismissal, once dismissed
  SystemTime submitted_at{};
};

// How the forge answers a merge request instead of merging.
struct MergeOutcome {
  int status = 405;
  std::string body{};  // sent as it is; empty: {"message": message, "url": ...}
  std::string message = "Please try again later";
};

// An issue, or a pull request when is_pull is set (both share the numbering).
struct Issue {
  int64_t id = 0;
  int64_t number = 0;  // assigned when 0
  std::string title{};
  std::string body{};
  std::string ref{};
  std::string state = "open";
  std::string user{};                 // poster's login; the current user when empty
  std::vector<std::string> labels{};  // names; created in the repository when missing
  std::vector<int64_t> label_ids{};   // filled by the forge (snapshots carry both)
  std::vector<std::string> assignees{};
  std::vector<Comment> comments{};
  bool is_locked = false;
  SystemTime created_at{};
  SystemTime updated_at{};
  std::optional<SystemTime> closed_at{};

  bool is_pull = false;
  std::string head_ref{};
  std::string head_sha{};
  std::string base_ref = "main";
  // The forge reports false for drafts whatever this says; nullopt: not worked
  // out yet (answered as null).
  std::optional<bool> mergeable = true;
  bool merged = false;
  std::optional<SystemTime> merged_at{};
  std::string merged_by{};
  std::string merge_commit_sha{};
  std::string merge_style{};  // the "Do" of the merge that merged it
  bool head_deleted = false;
  bool auto_merge_scheduled = false;
  std::vector<Review> reviews{};
  std::optional<MergeOutcome> merge_outcome{};

  // A pull request is a draft when its title starts with "WIP:" or "[WIP]"
  // (letter case ignored), as Forgejo derives it.
  bool Draft() const;
};

struct Status {
  int64_t id = 0;
  std::string sha{};
  std::string context = "default";
  std::string status = "pending";  // pending, success, error, failure, warning
  std::string description{};
  std::string target_url{};
  std::string creator{};
  SystemTime created_at{};
};

struct Hook {
  int64_t id = 0;
  std::string type = "forgejo";
  std::map<std::string, std::string> config{};
  std::vector<std::string> events{};
  std::string branch_filter{};
  std::string authorization_header{};
  bool active = false;
  SystemTime created_at{};
};

struct Repo {
  int64_t id = 0;
  std::string owner{};  // user or organisation login; a user is created when unknown
  std::string name{};
  std::string description{};
  std::string default_branch = "main";
  bool is_private = false;
  bool fork = false;
  bool mirror = false;
  bool archived = false;
  int64_t parent_id = 0;
  std::map<std::string, std::string> branches{};  // name -> head SHA
  std::vector<Label> labels{};
  std::vector<Issue> issues{};
  std::vector<Status> statuses{};
  std::vector<Hook> hooks{};
  SystemTime created_at{};
};

struct LoggedRequest {
  std::string method{};
  std::string raw_path{};  // as received, still escaped
  std::string path{};      // dot segments resolved, each segment decoded, joined by "/"
  std::vector<std::string> segments{};  // the decoded segments of `path`
  std::string query{};                  // raw, without "?"
  std::string body{};
  net::Headers headers{};
  int status = 0;  // what the forge answered
  // When the request arrived, and when its answer was ready (after the delay).
  std::chrono::steady_clock::time_point received{};
  std::chrono::steady_clock::time_point answered{};
};

// What a fault does to the requests it matches.
enum class FaultKind {
  kAnswer,   // answers `status`, `body`, `content_type` and `headers` instead of the forge
  kHeaders,  // the forge answers, then `headers` are set on its answer
  kStall,    // reads the request and never answers until Stop() or ClearFaults(),
             // which then close the connection without an answer
  kReset,    // closes the connection without an answer
};

// A fault for matching requests: method "" matches any; `path` is the decoded
// path, e.g. "/api/v1/repos/o/r/pulls" ("" matches any); a non-empty `query` must
// occur in the raw query. It acts on every `every`-th matching request (1: on
// each); the others are answered as if it were not there. After `times` actions
// it is removed; `times` < 0 means never. Faults are tried in the order added.
// Requests that get no answer (stall, reset) are logged with status 0; a stalled
// one is logged when it arrives, so a test can wait for it in Requests().
struct Fault {
  std::string method{};
  std::string path{};
  std::string query{};
  int status = 500;
  std::string body = "{\"message\":\"\",\"url\":\"\"}";
  std::string content_type = "application/json;charset=utf-8";
  int times = -1;
  FaultKind kind = FaultKind::kAnswer;
  net::Headers headers{};  // for kAnswer and kHeaders
  int every = 1;
};

// One webhook delivery the forge sent, with the receiver's answer.
struct Delivery {
  int64_t hook_id = 0;
  std::string url{};
  std::string event{};      // the change, e.g. "status", "pull_request", "issue_label"
  std::string signature{};  // hex HMAC-SHA256 of `body` with the hook's secret; "" without one
  std::string body{};
  int status = 0;       // the receiver's status; 0 when the delivery failed
  std::string error{};  // why it failed
};

struct Options {
  std::string version = "11.0.1+gitea-1.22.0";
  std::string user = "admin";  // the current user (a site admin)
  std::string token{};         // authenticates `user`; empty: no token is valid
  // Forgejo sends every comment of an issue whatever page is asked for; set
  // this to page the list like the other lists (a paging forge).
  bool page_comments = false;
  int64_t default_paging_num = 30;    // [api] DEFAULT_PAGING_NUM
  int64_t max_response_items = 50;    // [api] MAX_RESPONSE_ITEMS
  bool allow_local_networks = false;  // [migrations] ALLOW_LOCALNETWORKS
  // Added to every request before it is answered (a forge's round trip);
  // requests in flight wait side by side.
  std::chrono::milliseconds delay{0};
};

class ForgeSim {
 public:
  explicit ForgeSim(Options opts = {});
  ~ForgeSim();
  ForgeSim(const ForgeSim&) = delete;
  ForgeSim& operator=(const ForgeSim&) = delete;

  // Adds the state of a fixture (JSON text or file; format in fixture.md).
  Error LoadFixture(std::string_view json_text);
  Error LoadFixtureFile(const std::string& path);

  // Serves on `addr` ("127.0.0.1:0" picks a port).
  Error Start(std::string_view addr = "127.0.0.1:0");
  // Releases stalled requests and closes the listener and every connection.
  void Stop();
  // "http://127.0.0.1:PORT" once started.
  std::string URL() const;

  // Makes `token` authenticate `login` (the current user when empty).
  void SetToken(std::string token, std::string login = {});
  void SetPageComments(bool on);
  void SetVersion(std::string version);
  void SetDelay(std::chrono::milliseconds delay);

  int64_t AddUser(User u);
  int64_t AddOrg(Org o);
  int64_t AddRepo(Repo r);
  // Add to an existing repository; they return the number or id assigned, or 0
  // when the repository (or issue) does not exist.
  int64_t AddIssue(std::string_view owner, std::string_view repo, Issue issue);
  int64_t AddPull(std::string_view owner, std::string_view repo, Issue pull);
  int64_t AddLabel(std::string_view owner, std::string_view repo, Label label);
  int64_t AddComment(std::string_view owner, std::string_view repo, int64_t number, Comment c);
  int64_t AddReview(std::string_view owner, std::string_view repo, int64_t number, Review r);
  int64_t AddStatus(std::string_view owner, std::string_view repo, Status s);
  // Makes merge requests on the pull request answer `outcome` (nullopt: merge).
  void SetMergeOutcome(std::string_view owner, std::string_view repo, int64_t number,
                       std::optional<MergeOutcome> outcome);
  void AddFault(Fault f);
  // Removes every fault and releases the stalled requests (their connections
  // close without an answer).
  void ClearFaults();
  // How many requests a stall holds now.
  int Stalled() const;

  // Snapshots of the current state.
  std::optional<Repo> GetRepo(std::string_view owner, std::string_view repo) const;
  std::optional<Issue> GetIssue(std::string_view owner, std::string_view repo,
                                int64_t number) const;
  std::optional<Org> GetOrg(std::string_view name) const;

  std::vector<LoggedRequest> Requests() const;
  // Webhook deliveries made so far, in order. Deliveries go out in the
  // background; WaitDeliveries returns once every queued one has been answered.
  std::vector<Delivery> Deliveries() const;
  void WaitDeliveries() const;
  void ClearRequests();

  // Answers one request as the forge would (what the listener calls). A stall
  // blocks the caller; a stall or reset ends by throwing, which makes the
  // listener close the connection without an answer.
  void Serve(const net::Request& req, net::Response& resp);

  struct State;

 private:
  std::unique_ptr<State> state_{};
  std::unique_ptr<net::HttpServer> server_{};
};

}  // namespace tamo::forgesim
