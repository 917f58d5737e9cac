#include "base/plain_log.h"

int main(int, char**) {
  tamo::PlainFatal("tamo-ide: this build has no run mode yet");
}
