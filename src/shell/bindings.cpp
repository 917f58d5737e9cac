#include "shell/bindings.h"

#include <set>

namespace tamo::shell {

Error Service::ServiceStartup(const Context&, const ServiceOptions&) { return {}; }

BoundService NewService(std::shared_ptr<Service> service) { return {std::move(service), {}}; }

void Bindings::Bind(const Service& service, std::vector<Service::Method> methods) {
  for (auto& m : methods) methods_[service.ServiceName() + "." + m.name] = std::move(m.call);
}

Result<json::Value> Bindings::Call(std::string_view name, const json::Array& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return Fail(NewError("unknown bound method " + std::string(name)));
  return it->second(args);
}

std::vector<std::string> Bindings::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : methods_) out.push_back(name);
  return out;
}

Error StartServices(const std::vector<BoundService>& services, const Context& ctx,
                    Bindings& bindings) {
  for (const auto& bound : services) {
    if (!bound.service) continue;
    bindings.Bind(*bound.service, bound.service->Methods());
    if (Error err = bound.service->ServiceStartup(ctx, bound.options)) {
      return Wrap("error starting service " + bound.service->ServiceName() + ": ", err);
    }
  }
  return {};
}

std::string BindingScript(const std::vector<std::string>& names, std::string_view transport_expr) {
  json::Array list;
  for (const auto& n : names) list.emplace_back(n);
  std::string s;
  s += "(function(){if(window.tamo&&window.tamo.services)return;";
  s += "var ready=";
  s += transport_expr;
  s += ";function call(name,args){return ready.then(function(t){return new "
       "Promise(function(res,rej){"
       "t.call(name,JSON.stringify(args),function(r){var o=JSON.parse(r);"
       "if(o&&Object.prototype.hasOwnProperty.call(o,'error'))rej(new Error(o.error));"
       "else res(o?o.result:null);});});});}";
  s += "var services={};var names=";
  s += json::Write(list);
  s += ";names.forEach(function(n){var i=n.indexOf('.');var svc=n.slice(0,i),m=n.slice(i+1);"
       "services[svc]=services[svc]||{};services[svc][m]=function(){"
       "return call(n,Array.prototype.slice.call(arguments));};});";
  s += "window.tamo={call:function(n){return call(n,Array.prototype.slice.call(arguments,1));},"
       "services:services};})();";
  return s;
}

}  // namespace tamo::shell
