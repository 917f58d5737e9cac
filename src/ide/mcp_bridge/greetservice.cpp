#include "ide/mcp_bridge/greetservice.h"

namespace tamo::ide {

std::string GreetService::Greet(std::string_view name) const {
  return "Hello " + std::string(name) + "!";
}

std::vector<shell::Service::Method> GreetService::Methods() {
  return {{"Greet", [this](const json::Array& args) -> Result<json::Value> {
             // The page passes one string; anything else is refused as a type error.
             if (args.size() != 1 || !args[0].is_string()) {
               return Fail(NewError("GreetService.Greet takes one string argument"));
             }
             return json::Value(Greet(std::string_view(args[0].as_string())));
           }}};
}

}  // namespace tamo::ide
