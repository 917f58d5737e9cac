#pragma once

// The simulator's state and the pieces its request handlers share.

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/forge_sim/forge_sim.h"

namespace tamo::forgesim {

class HookSender;

struct ForgeSim::State {
  State();
  ~State();

  Options opts;
  mutable std::mutex mu;
  std::map<std::string, std::string> tokens;  // token -> login
  std::vector<User> users;
  std::vector<Org> orgs;
  std::vector<Repo> repos;
  struct ActiveFault {
    Fault fault;
    int64_t matched = 0;  // matching requests seen
  };
  std::vector<ActiveFault> faults;
  std::condition_variable stall_cv;
  int64_t stall_release = 0;  // bumped to release every stalled request
  int stalled = 0;
  bool stopping = false;  // Stop() was called: stalls end at once
  std::vector<LoggedRequest> log;
  std::string root_url = "http://127.0.0.1/";  // ROOT_URL, always ending in "/"
  int64_t next_id = 1;
  int64_t ticks = 0;
  std::unique_ptr<HookSender> hooks_out;  // webhook deliveries

  // Sends `event` to the hooks of `r` (lock held); `number` names the issue or
  // pull request it concerns, 0 for none.
  void Notify(Repo& r, const std::string& event, std::string_view action, int64_t number);

  int64_t NewID() { return next_id++; }
  // A logical clock: every event is one second after the previous one.
  SystemTime Tick();

  User* FindUser(std::string_view login);
  Org* FindOrg(std::string_view name);
  Repo* FindRepo(std::string_view owner, std::string_view name);
  Repo* RepoByID(int64_t id);
  Issue* FindIssue(Repo& r, int64_t number);
  Label* FindLabel(Repo& r, int64_t id);
  Label* FindLabelByName(Repo& r, std::string_view name);
  bool OwnerExists(std::string_view login);

  // Builders (the lock is held by the caller).
  User& EnsureUser(std::string_view login);
  int64_t AddRepo(Repo r);
  int64_t AddIssue(Repo& r, Issue i, bool pull);
  int64_t AddLabel(Repo& r, Label l);
  int64_t NextNumber(const Repo& r) const;
  Issue Snapshot(Repo& r, const Issue& i);
};

// One request being answered.
struct Call {
  Call(const net::Request& r, net::Response& p, ForgeSim::State& s) : req(r), resp(p), st(s) {}

  const net::Request& req;
  net::Response& resp;
  ForgeSim::State& st;
  std::string method;
  std::vector<std::string> seg;  // decoded segments after /api/v1
  std::vector<std::pair<std::string, std::string>> query;
  std::string raw_path;
  std::string body;
  const User* me = nullptr;  // null when anonymous
  json::Object in;           // the decoded JSON body (empty when none)

  // The first value of query parameter `name`, or "".
  std::string Q(std::string_view name) const;
  bool HasQ(std::string_view name) const;
};

// Answers.
void WriteJSON(Call& c, int status, const json::Value& v);
void WriteEmpty(Call& c, int status);
void APIError(Call& c, int status, std::string_view message);
void NotFound(Call& c, std::string_view message = "The target couldn't be found.");
std::string SwaggerURL(const ForgeSim::State& st);

// Paging as Forgejo does it.
struct Paging {
  int64_t page = 1;
  int64_t limit = 30;
  bool all = false;  // page missing or 0 on endpoints that then list everything
};
Paging ReadPaging(const Call& c, bool all_when_no_page);
// The rows [first, last) of page p among `total` rows (empty past the end).
std::pair<int64_t, int64_t> PageBounds(int64_t total, const Paging& p);
// Writes the rows of one page with X-Total-Count and, when `link`, the Link header.
void WritePage(Call& c, const std::vector<json::Value>& rows, const Paging& p, bool link);

// JSON forms of the records.
json::Value UserJSON(const ForgeSim::State& st, const User& u);
json::Value OwnerJSON(ForgeSim::State& st, std::string_view login);
json::Value OrgJSON(const ForgeSim::State& st, const Org& o);
json::Value LabelJSON(const ForgeSim::State& st, const Repo& r, const Label& l);
json::Value RepoJSON(ForgeSim::State& st, const Repo& r, int depth = 0);
json::Value IssueJSON(ForgeSim::State& st, Repo& r, const Issue& i);
json::Value PullJSON(ForgeSim::State& st, Repo& r, const Issue& i);
json::Value CommentJSON(ForgeSim::State& st, const Repo& r, const Issue& i, const Comment& c);
json::Value ReviewJSON(ForgeSim::State& st, const Repo& r, const Issue& i, const Review& v);
json::Value StatusJSON(ForgeSim::State& st, const Repo& r, const Status& s);
json::Value HookJSON(const ForgeSim::State& st, const Hook& h);
std::string TimeText(SystemTime t);

// Routes one call (after authentication).
void Route(Call& c);

}  // namespace tamo::forgesim
