#include "scm/forge/forgejo/api_client.h"

#include <limits>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/context.h"
#include "base/strings.h"
#include "net/url_escape.h"

namespace tamo::forge::forgejo {
namespace {

constexpr size_t kMaxBodyInError = 512;

// Query parameters written with sorted keys, as Go's url.Values encodes them.
class Query {
 public:
  Query& Add(std::string key, std::string value) {
    params_[std::move(key)].push_back(std::move(value));
    return *this;
  }
  Query& List(const ListOptions& o) {
    if (o.page > 0) Add("page", std::to_string(o.page));
    if (o.limit > 0) Add("limit", std::to_string(o.limit));
    return *this;
  }
  std::string Encode() const {
    std::string out;
    for (const auto& [k, vs] : params_) {
      for (const auto& v : vs) {
        if (!out.empty()) out += '&';
        out += net::QueryEscape(k) + "=" + net::QueryEscape(v);
      }
    }
    return out.empty() ? out : "?" + out;
  }

 private:
  std::map<std::string, std::vector<std::string>> params_;
};

std::string reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

Error apiError(const net::ClientResponse& resp) {
  std::string message;
  auto v = json::Parse(resp.body);
  if (v && v->is_object()) {
    if (const json::Value* m = json::Field(v->as_object(), "message"); m && m->is_string()) {
      message = std::string(m->get_string());
    }
  }
  return Error(std::make_shared<ApiError>(resp.status, std::move(message), resp.body));
}

template <class T>
Result<T> decodeBody(const std::string& body) {
  T out{};
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  using tamo::json::Decode;
  if (Error e = Decode(*v, out)) return Fail(e);
  return out;
}

// Builds "/a/b/..." from segments to escape; each must be non-empty.
Result<std::string> path(std::initializer_list<std::string_view> segs, std::string_view tail = {}) {
  std::string out;
  int i = 0;
  for (std::string_view s : segs) {
    auto seg = PathSegment(s);
    if (!seg) return Fail(NewError(fmt::format("path segment [{}] is empty", i)));
    out += '/';
    out += *seg;
    ++i;
  }
  out += tail;
  return out;
}

std::string body(const json::Value& v) { return json::Write(v); }

}  // namespace

std::string ApiError::Text() const {
  if (!message_.empty()) return message_;
  std::string status = std::to_string(status_);
  if (std::string r = reason(status_); !r.empty()) status += " " + r;
  if (body_.empty()) return status;
  std::string shown = body_.substr(0, kMaxBodyInError);
  if (body_.size() > kMaxBodyInError) shown += "...";
  return status + ": " + shown;
}

int StatusOf(const Error& err) {
  const ApiError* a = err.As<ApiError>();
  return a ? a->Status() : 0;
}

Result<std::string> PathSegment(std::string_view s) {
  if (s.empty()) return Fail(NewError("empty path segment"));
  // Dot segments would be resolved away by the HTTP stack or a proxy in front of
  // the forge, changing the endpoint; their escaped forms are not.
  if (s == ".") return std::string("%2E");
  if (s == "..") return std::string("%2E%2E");
  return net::PathEscape(s);
}

void ParseLinkHeader(std::string_view link, PageInfo& info) {
  for (const std::string& part : Split(link, ",")) {
    size_t semi = part.find(';');
    if (semi == std::string::npos) continue;
    std::string_view url = TrimSpace(std::string_view(part).substr(0, semi));
    std::string_view params = TrimSpace(std::string_view(part).substr(semi + 1));
    if (url.size() >= 2 && url.front() == '<' && url.back() == '>') {
      url = url.substr(1, url.size() - 2);
    }
    if (!StartsWith(params, "rel=")) continue;
    std::string_view rel = params.substr(4);
    if (rel.size() >= 2 && rel.front() == '"' && rel.back() == '"') {
      rel = rel.substr(1, rel.size() - 2);
    }
    size_t q = url.find('?');
    if (q == std::string_view::npos) continue;
    long long page = 0;
    for (const std::string& kv : Split(url.substr(q + 1), "&")) {
      if (StartsWith(kv, "page=")) {
        std::string decoded;
        if (!net::Unescape(std::string_view(kv).substr(5), true, decoded) ||
            !ParseInt64(decoded, page)) {
          page = 0;
        }
        break;
      }
    }
    if (rel == "first") info.first_page = page;
    if (rel == "prev") info.prev_page = page;
    if (rel == "next") info.next_page = page;
    if (rel == "last") info.link_last_page = page;
  }
}

std::chrono::milliseconds RetryAfter(std::string_view header) {
  long long seconds = 0;
  const std::string_view v = TrimSpace(header);
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || !ParseInt64(v, seconds)) {
    return kDefaultRetryAfter;
  }
  const auto max = std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter).count();
  return std::chrono::seconds(std::min<long long>(seconds, max));
}

bool ParseVersion(std::string_view text, int& major, int& minor, int& patch) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  size_t end = s.find_first_of("-+");
  std::string_view core = s.substr(0, end);
  std::vector<std::string> parts = Split(core, ".");
  if (parts.empty() || parts.size() > 3) return false;
  int nums[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    long long n = 0;
    if (parts[i].empty() || !std::isdigit(static_cast<unsigned char>(parts[i][0])) ||
        !ParseInt64(parts[i], n) || n < 0 || n > 1'000'000) {
      return false;
    }
    nums[i] = static_cast<int>(n);
  }
  if (end != std::string_view::npos && end + 1 >= s.size()) return false;
  major = nums[0];
  minor = nums[1];
  patch = nums[2];
  return true;
}

Client::Client(std::string url, std::string token, ClientOptions opts)
    : url_(std::move(url)),
      token_(std::move(token)),
      ctx_(opts.ctx),
      // Every endpoint answers JSON pages; a body this large is a broken or hostile forge.
      http_(net::ClientOptions{.timeout = opts.timeout,
                               .connect_timeout = opts.connect_timeout,
                               .max_body_bytes = 32 << 20}) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

std::shared_ptr<const Client> Client::WithContext(const Context& ctx) const {
  auto c = std::make_shared<Client>(*this);
  c->ctx_ = ctx;
  return c;
}

Result<std::shared_ptr<const Client>> Client::New(std::string base_url, std::string token,
                                                  ClientOptions opts) {
  auto c = std::make_shared<Client>(std::move(base_url), std::move(token), opts);
  auto r = c->Do("GET", "/version", nullptr);
  if (!r) return Fail(r.error());
  auto v = decodeBody<forgejo::ServerVersion>(r->resp.body);
  if (!v) return Fail(Wrap("decode server version: ", v.error()));
  int major = 0, minor = 0, patch = 0;
  if (!ParseVersion(v->version, major, minor, patch)) {
    return Fail(NewError(fmt::format("unknown server version \"{}\"", v->version)));
  }
  if (std::tuple(major, minor, patch) < std::tuple(1, 11, 0)) {
    return Fail(
        NewError(fmt::format("server version {} is older than the required 1.11.0", v->version)));
  }
  c->version_ = v->version;
  return std::shared_ptr<const Client>(std::move(c));
}

Result<Client::Reply> Client::Do(std::string_view method, std::string_view p,
                                 const std::string* body, int64_t limit) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = url_ + "/api/v1" + std::string(p);
  req.headers.Set("Accept", "application/json");
  if (!token_.empty()) req.headers.Set("Authorization", "token " + token_);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = http_.Do(ctx_, req);
  // A forge that is shedding load says so with 429 or 503: wait as long as it
  // asks (within reason) and ask again, a few times, unless the context ends.
  for (int retry = 0; resp && (resp->status == 429 || resp->status == 503); ++retry) {
    throttled_->fetch_add(1, std::memory_order_relaxed);
    if (retry == kThrottleRetries) break;
    if (ctx_.WaitFor(RetryAfter(resp->headers.Get("Retry-After")))) return Fail(ctx_.Err());
    resp = http_.Do(ctx_, req);
  }
  if (!resp) return Fail(resp.error());
  if (resp->status / 100 != 2) return Fail(apiError(*resp));
  Reply r;
  r.resp = std::move(*resp);
  PageInfo& info = r.info;
  if (std::string link = r.resp.headers.Get("Link"); !link.empty()) ParseLinkHeader(link, info);
  long long total = 0;
  if (r.resp.headers.Has("X-Total-Count") &&
      ParseInt64(TrimSpace(r.resp.headers.Get("X-Total-Count")), total) && total >= 0) {
    info.total_count = total;
  }
  if (info.link_last_page > 0) {
    info.last_page = info.link_last_page;
  } else if (info.next_page == 0 && info.prev_page > 0) {
    // This is the last page; a forge naming a previous page at the integer
    // limit gets no overflow.
    info.last_page =
        info.prev_page < std::numeric_limits<int64_t>::max() ? info.prev_page + 1 : info.prev_page;
  } else if (info.total_count >= 0 && limit > 0) {
    info.last_page = info.total_count / limit + (info.total_count % limit != 0 ? 1 : 0);
  }
  return r;
}

namespace {

template <class T>
Result<T> one(const Client& c, std::string_view method, const Result<std::string>& p,
              const std::string* body = nullptr) {
  if (!p) return Fail(p.error());
  auto r = c.Do(method, *p, body);
  if (!r) return Fail(r.error());
  return decodeBody<T>(r->resp.body);
}

template <class T>
Result<Page<T>> list(const Client& c, const Result<std::string>& p, const std::string& query,
                     int64_t limit) {
  if (!p) return Fail(p.error());
  auto r = c.Do("GET", *p + query, nullptr, limit);
  if (!r) return Fail(r.error());
  auto items = decodeBody<std::vector<T>>(r->resp.body);
  if (!items) return Fail(items.error());
  return Page<T>{std::move(*items), r->info};
}

Error none(const Client& c, std::string_view method, const Result<std::string>& p) {
  if (!p) return p.error();
  auto r = c.Do(method, *p, nullptr);
  return r ? Error() : r.error();
}

}  // namespace

Result<Page<Issue>> Client::ListRepoIssues(std::string_view owner, std::string_view repo,
                                           const ListIssueOption& opt) const {
  Query q;
  q.List(opt.list);
  if (!opt.state.empty()) q.Add("state", opt.state);
  if (!opt.labels.empty()) q.Add("labels", JoinStrings(opt.labels, ","));
  if (!opt.keyword.empty()) q.Add("q", opt.keyword);
  if (!opt.type.empty()) q.Add("type", opt.type);
  if (!opt.milestones.empty()) q.Add("milestones", JoinStrings(opt.milestones, ","));
  if (!opt.created_by.empty()) q.Add("created_by", opt.created_by);
  if (!opt.assigned_by.empty()) q.Add("assigned_by", opt.assigned_by);
  if (!opt.mentioned_by.empty()) q.Add("mentioned_by", opt.mentioned_by);
  return list<Issue>(*this, path({"repos", owner, repo, "issues"}), q.Encode(), opt.list.limit);
}

Result<Issue> Client::GetIssue(std::string_view owner, std::string_view repo, int64_t index) const {
  return one<Issue>(*this, "GET",
                    path({"repos", owner, repo, "issues"}, "/" + std::to_string(index)));
}

Result<Issue> Client::CreateIssue(std::string_view owner, std::string_view repo,
                                  const CreateIssueOption& opt) const {
  std::string b = body(Encode(opt));
  return one<Issue>(*this, "POST", path({"repos", owner, repo, "issues"}), &b);
}

Result<Issue> Client::EditIssue(std::string_view owner, std::string_view repo, int64_t index,
                                const EditIssueOption& opt) const {
  std::string b = body(Encode(opt));
  return one<Issue>(*this, "PATCH",
                    path({"repos", owner, repo, "issues"}, "/" + std::to_string(index)), &b);
}

Result<Comment> Client::CreateIssueComment(std::string_view owner, std::string_view repo,
                                           int64_t index,
                                           const CreateIssueCommentOption& opt) const {
  std::string b = body(Encode(opt));
  return one<Comment>(
      *this, "POST",
      path({"repos", owner, repo, "issues"}, "/" + std::to_string(index) + "/comments"), &b);
}

Result<Page<Comment>> Client::ListIssueComments(std::string_view owner, std::string_view repo,
                                                int64_t index, const ListOptions& opt) const {
  return list<Comment>(
      *this, path({"repos", owner, repo, "issues"}, "/" + std::to_string(index) + "/comments"),
      Query().List(opt).Encode(), opt.limit);
}

Result<Page<Label>> Client::ListRepoLabels(std::string_view owner, std::string_view repo,
                                           const ListOptions& opt) const {
  return list<Label>(*this, path({"repos", owner, repo, "labels"}), Query().List(opt).Encode(),
                     opt.limit);
}

Result<Label> Client::CreateLabel(std::string_view owner, std::string_view repo,
                                  const CreateLabelOption& opt) const {
  std::string b = body(Encode(opt));
  return one<Label>(*this, "POST", path({"repos", owner, repo, "labels"}), &b);
}

Result<std::vector<Label>> Client::AddIssueLabels(std::string_view owner, std::string_view repo,
                                                  int64_t index,
                                                  const IssueLabelsOption& opt) const {
  std::string b = body(Encode(opt));
  return one<std::vector<Label>>(
      *this, "POST",
      path({"repos", owner, repo, "issues"}, "/" + std::to_string(index) + "/labels"), &b);
}

Error Client::DeleteIssueLabel(std::string_view owner, std::string_view repo, int64_t index,
                               int64_t label) const {
  return none(*this, "DELETE",
              path({"repos", owner, repo, "issues"}, fmt::format("/{}/labels/{}", index, label)));
}

Result<Page<PullRequest>> Client::ListRepoPullRequests(std::string_view owner,
                                                       std::string_view repo,
                                                       const ListPullRequestsOptions& opt) const {
  Query q;
  q.List(opt.list);
  if (!opt.state.empty()) q.Add("state", opt.state);
  if (!opt.sort.empty()) q.Add("sort", opt.sort);
  if (opt.milestone > 0) q.Add("milestone", std::to_string(opt.milestone));
  return list<PullRequest>(*this, path({"repos", owner, repo, "pulls"}), q.Encode(),
                           opt.list.limit);
}

Result<PullRequest> Client::GetPullRequest(std::string_view owner, std::string_view repo,
                                           int64_t index) const {
  return one<PullRequest>(*this, "GET",
                          path({"repos", owner, repo, "pulls"}, "/" + std::to_string(index)));
}

Result<PullRequest> Client::CreatePullRequest(std::string_view owner, std::string_view repo,
                                              const CreatePullRequestOption& opt) const {
  std::string b = body(Encode(opt));
  return one<PullRequest>(*this, "POST", path({"repos", owner, repo, "pulls"}), &b);
}

Result<bool> Client::MergePullRequest(std::string_view owner, std::string_view repo, int64_t index,
                                      const MergePullRequestOption& opt) const {
  auto p = path({"repos", owner, repo, "pulls"}, fmt::format("/{}/merge", index));
  if (!p) return Fail(p.error());
  std::string b = body(Encode(opt));
  auto r = Do("POST", *p, &b);
  if (r) return r->resp.status == 200;
  // Only a transport failure is an error; a refusal is "not merged".
  if (r.error().As<ApiError>()) return false;
  return Fail(r.error());
}

Result<Page<PullReview>> Client::ListPullReviews(std::string_view owner, std::string_view repo,
                                                 int64_t index, const ListOptions& opt) const {
  return list<PullReview>(*this,
                          path({"repos", owner, repo, "pulls"}, fmt::format("/{}/reviews", index)),
                          Query().List(opt).Encode(), opt.limit);
}

Result<PullReview> Client::DismissPullReview(std::string_view owner, std::string_view repo,
                                             int64_t index, int64_t id,
                                             const DismissPullReviewOptions& opt) const {
  std::string b = body(Encode(opt));
  return one<PullReview>(
      *this, "POST",
      path({"repos", owner, repo, "pulls"}, fmt::format("/{}/reviews/{}/dismissals", index, id)),
      &b);
}

Result<CombinedStatus> Client::GetCombinedStatus(std::string_view owner, std::string_view repo,
                                                 std::string_view ref) const {
  return one<CombinedStatus>(*this, "GET", path({"repos", owner, repo, "commits", ref}, "/status"));
}

Result<User> Client::GetMyUserInfo() const { return one<User>(*this, "GET", path({"user"})); }

Result<Repository> Client::CreateFork(std::string_view owner, std::string_view repo,
                                      const CreateForkOption& opt) const {
  std::string b = body(Encode(opt));
  return one<Repository>(*this, "POST", path({"repos", owner, repo, "forks"}), &b);
}

Result<Page<Organization>> Client::ListMyOrgs(const ListOptions& opt) const {
  return list<Organization>(*this, path({"user", "orgs"}), Query().List(opt).Encode(), opt.limit);
}

Result<Organization> Client::GetOrg(std::string_view org) const {
  return one<Organization>(*this, "GET", path({"orgs", org}));
}

Result<Organization> Client::CreateOrg(const CreateOrgOption& opt) const {
  std::string b = body(Encode(opt));
  return one<Organization>(*this, "POST", path({"orgs"}), &b);
}

Result<Page<Repository>> Client::ListOrgRepos(std::string_view org, const ListOptions& opt) const {
  return list<Repository>(*this, path({"orgs", org, "repos"}), Query().List(opt).Encode(),
                          opt.limit);
}

Result<Page<Repository>> Client::ListMyRepos(const ListOptions& opt) const {
  return list<Repository>(*this, path({"user", "repos"}), Query().List(opt).Encode(), opt.limit);
}

Result<Repository> Client::GetRepo(std::string_view owner, std::string_view repo) const {
  return one<Repository>(*this, "GET", path({"repos", owner, repo}));
}

Result<Repository> Client::CreateOrgRepo(std::string_view org, const CreateRepoOption& opt) const {
  std::string b = body(Encode(opt));
  return one<Repository>(*this, "POST", path({"orgs", org, "repos"}), &b);
}

Error Client::DeleteRepo(std::string_view owner, std::string_view repo) const {
  return none(*this, "DELETE", path({"repos", owner, repo}));
}

Result<Repository> Client::MigrateRepo(const MigrateRepoOption& opt) const {
  std::string b = body(Encode(opt));
  return one<Repository>(*this, "POST", path({"repos", "migrate"}), &b);
}

Result<Hook> Client::CreateRepoHook(std::string_view owner, std::string_view repo,
                                    const CreateHookOption& opt) const {
  std::string b = body(Encode(opt));
  return one<Hook>(*this, "POST", path({"repos", owner, repo, "hooks"}), &b);
}

Result<Page<Hook>> Client::ListRepoHooks(std::string_view owner, std::string_view repo,
                                         const ListOptions& opt) const {
  return list<Hook>(*this, path({"repos", owner, repo, "hooks"}), Query().List(opt).Encode(),
                    opt.limit);
}

Result<Hook> Client::EditRepoHook(std::string_view owner, std::string_view repo, int64_t id,
                                  const EditHookOption& opt) const {
  std::string b = body(Encode(opt));
  return one<Hook>(*this, "PATCH", path({"repos", owner, repo, "hooks"}, fmt::format("/{}", id)),
                   &b);
}

Error Client::DeleteRepoHook(std::string_view owner, std::string_view repo, int64_t id) const {
  return none(*this, "DELETE", path({"repos", owner, repo, "hooks"}, fmt::format("/{}", id)));
}

}  // namespace tamo::forge::forgejo
