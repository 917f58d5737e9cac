#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace tamo::ide {

// The front-end's example service: GreetService.Greet(name) from the page.
class GreetService : public shell::Service {
 public:
  std::string ServiceName() const override { return "GreetService"; }
  std::vector<Method> Methods() override;

  // "Hello <name>!"
  std::string Greet(std::string_view name) const;
};

}  // namespace tamo::ide
