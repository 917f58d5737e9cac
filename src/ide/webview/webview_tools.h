#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ide/tools/registry.h"
#include "ide/webview/webview_svc.h"

namespace tamo::ide {

// Answers a tool whose name begins "brain_" (the memory tools' dispatcher).
using BrainToolFn = std::function<json::Object(std::string_view name, const json::Object& params)>;

// The webview tools in catalogue order, each running through `webview`, which
// must outlive them. Adding a tool is one entry in webview_tools.cpp.
std::vector<tools::Tool> WebviewTools(WebviewService& webview);

// The desktop tool server's registry: the webview tools (when there is a
// webview service), then the memory tools through `brain`.
tools::Registry DesktopTools(WebviewService* webview, BrainToolFn brain);

// Runs one tool call of the desktop tool server by name: a tool of `registry`,
// other names beginning "brain_" through `brain`, anything else as
// {"error":"unknown tool","tool":name}; without a webview service every name
// answers {"error":"webview service not available"}. `params` may be null (no
// "params" in the request). The result's keys are in ascending byte order; a
// failure is the single key "error". Safe to call from many threads at once.
json::Object executeWebviewTool(const tools::Registry& registry, WebviewService* webview,
                                const BrainToolFn& brain, std::string_view name,
                                const json::Object* params);

}  // namespace tamo::ide
