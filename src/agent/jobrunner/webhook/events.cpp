#include "agent/jobrunner/webhook/events.h"

namespace tamo::jobrunner::webhook {

bool IsSignalEvent(std::string_view event) {
  // Forgejo names each change ("pull_request_sync", "issue_label", ...) and
  // sends its family in the event header ("pull_request", "issues"); reviews
  // arrive as "pull_request_review_*" or, on Gitea-derived forges, as
  // "pull_request_approved", "pull_request_rejected", "pull_request_comment".
  auto startsWith = [&](std::string_view prefix) { return event.starts_with(prefix); };
  return event == "push" || event == "status" || event == "issues" || startsWith("issue_") ||
         startsWith("pull_request");
}

const std::vector<std::string>& HookEvents() {
  static const std::vector<std::string> events = {
      "pull_request", "pull_request_sync", "pull_request_review",
      "issues",       "issue_comment",     "status",
      "push"};
  return events;
}

}  // namespace tamo::jobrunner::webhook
