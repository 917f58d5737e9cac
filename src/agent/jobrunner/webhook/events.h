#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamo::jobrunner::webhook {

// Whether a delivery of `event` (the X-Forgejo-Event header) can change what a
// poll cycle sees: pull requests and their reviews, issues and their comments,
// labels and assignments, commit statuses and pushes.
bool IsSignalEvent(std::string_view event);

// The events a hook registered by the daemon subscribes to.
const std::vector<std::string>& HookEvents();

}  // namespace tamo::jobrunner::webhook
