#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"
#include "ide/webview_svc.h"

namespace tamo::ide {

// Answers a tool whose name begins "brain_" (the memory tools' dispatcher).
using BrainToolFn = std::function<json::Object(std::string_view name, const json::Object& params)>;

// Runs one tool call of the desktop tool server by name: the 29 webview tools
// through `webview`, names beginning "brain_" through `brain`, anything else
// as {"error":"unknown tool","tool":name}. `params` may be null (no "params"
// in the request). The result's keys are in ascending byte order; a failure is
// the single key "error". Safe to call from many threads at once.
json::Object executeWebviewTool(WebviewService* webview, const BrainToolFn& brain,
                                std::string_view name, const json::Object* params);

}  // namespace tamo::ide
