#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/shell.h"

namespace tamo::shell {

// The methods of the bound services, callable by "Service.Method". Filled by
// StartServices before the event loop runs, then only read.
class Bindings {
 public:
  void Bind(const Service& service, std::vector<Service::Method> methods);
  // Calls "Service.Method" with `args`; an error for an unknown name.
  Result<json::Value> Call(std::string_view name, const json::Array& args) const;
  // Every bound name, in ascending order.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Service::Call, std::less<>> methods_;
};

// What a backend's Run does first: for each service in order, binds its
// methods and calls its start-up hook. The first failing hook stops the start
// with the error "error starting service <name>: <cause>".
Error StartServices(const std::vector<BoundService>& services, const Context& ctx,
                    Bindings& bindings);

// The page-side script that exposes the bound methods as
// window.tamo.services.<Service>.<Method>(...args) -> Promise, over a transport
// object with call(name, argsJson, callback) that answers {"result":...} or
// {"error":"..."}. `transport_expr` is the script expression that yields a
// Promise of that object.
std::string BindingScript(const std::vector<std::string>& names, std::string_view transport_expr);

}  // namespace tamo::shell
