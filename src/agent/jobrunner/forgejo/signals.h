#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/jobrunner/types.h"
#include "scm/forge/client.h"

namespace tamo::jobrunner::forgejo {

// An epic found in a repository.
struct epicInfo {
  int64_t Number = 0;
  std::string Body;
};

// The child numbers of an epic's checklist ("- [ ] #N" and "- [x] #N"), each
// list in order of appearance: (unchecked, checked). Lookalike items ("- [X]",
// "* [ ]", "- [ ]#N") and numbers too large for 64 bits are no children.
std::pair<std::vector<int64_t>, std::vector<int64_t>> parseEpicChildren(std::string_view body);
// Where the first unchecked item that parseEpicChildren reads as `child` starts
// (whatever its digits look like: "#05" is child 5), or npos.
size_t findUncheckedItem(std::string_view body, int64_t child);

// The first pull request whose body references "#<child>" exactly (so #60 does
// not link 6, nor #06), or null.
const forge::PullRequest* findLinkedPR(const std::vector<forge::PullRequest>& pullRequests,
                                       int64_t child);

// "MERGED", "OPEN" or "CLOSED".
std::string mapPRState(const forge::PullRequest& pr);
// "UNKNOWN" once merged, for a draft (Forgejo calls every draft unmergeable) and
// while the forge has not worked it out; else "MERGEABLE" or "CONFLICTING".
std::string mapMergeable(const forge::PullRequest& pr);
// An open pull request whose mergeability the forge has not worked out yet: no
// handler can act on it well, so it yields no signal this time.
bool mergeabilityPending(const forge::PullRequest& pr);
// Whether some handler's choice depends on the check status: an open pull
// request that is a draft or mergeable. For the others it is not read.
bool needsCheckStatus(const forge::PullRequest& pr);
// The combined commit status of the head: "SUCCESS", "FAILURE" or "PENDING"
// (also when there is no head, no status, or the lookup fails, which is logged).
std::string mapCombinedStatus(const forge::Client& forge, const std::string& owner,
                              const std::string& repo, const forge::PullRequest& pr);

// The pull-request signal of one child of an epic, without CheckStatus (the
// caller reads it where needsCheckStatus says so).
PipelineSignal prSignal(const std::string& owner, const std::string& repo, const epicInfo& epic,
                        int64_t child, const forge::PullRequest& pr);

}  // namespace tamo::jobrunner::forgejo
