#include "ide/loader/desktop_module.h"

#include <string>
#include <vector>

#include "ide/desktop/desktop.h"

extern "C" int tamo_ide_desktop_main(int argc, char** argv) {
  return tamo::ide::RunDesktop(std::vector<std::string>(argv, argv + argc));
}
