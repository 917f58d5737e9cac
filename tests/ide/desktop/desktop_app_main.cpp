// The desktop program for the end-to-end test when tamo-ide is built without
// its desktop branch.
#include <string>
#include <vector>

#include "ide/desktop.h"

int main(int argc, char** argv) {
  return tamo::ide::RunDesktop(std::vector<std::string>(argv, argv + argc));
}
