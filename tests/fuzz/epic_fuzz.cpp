// An epic's checklist and the pull requests that link its children. The input
// is an epic body, then (after a NUL) pull-request bodies separated by NULs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobrunner/forgejo/signals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view body = in.substr(0, cut);
  std::vector<tamo::forge::PullRequest> prs;
  while (cut != std::string_view::npos) {
    in.remove_prefix(cut + 1);
    cut = in.find('\0');
    tamo::forge::PullRequest pr;
    pr.body = std::string(in.substr(0, cut));
    prs.push_back(std::move(pr));
  }
  auto [open, done] = tamo::jobrunner::forgejo::parseEpicChildren(body);
  for (int64_t child : open) {
    // Each unchecked child can be found again to be ticked.
    if (tamo::jobrunner::forgejo::findUncheckedItem(body, child) == std::string_view::npos)
      std::abort();
  }
  for (const auto* list : {&open, &done}) {
    for (int64_t child : *list) {
      if (child < 0) std::abort();
      const auto* pr = tamo::jobrunner::forgejo::findLinkedPR(prs, child);
      if (pr && pr->body.find("#" + std::to_string(child)) == std::string::npos) std::abort();
    }
  }
  for (int64_t probe : {int64_t{0}, int64_t{1}, int64_t{42}, INT64_MAX})
    (void)tamo::jobrunner::forgejo::findLinkedPR(prs, probe);
  return 0;
}
