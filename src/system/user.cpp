#include "system/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tamo::system {
namespace {

// The password database entry of the real user, through the reentrant call.
bool lookupSelf(std::string& name, std::string& home) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 4096);
  while (true) {
    struct passwd pw;
    struct passwd* out = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !out) return false;
    name = pw.pw_name ? pw.pw_name : "";
    home = pw.pw_dir ? pw.pw_dir : "";
    return true;
  }
}

}  // namespace

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::string name, home;
  if (lookupSelf(name, home) && !home.empty()) return home;
  return Fail(NewError("$HOME is not defined"));
}

Result<std::string> LoginName() {
  std::string name, home;
  if (lookupSelf(name, home) && !name.empty()) return name;
  if (const char* u = std::getenv("USER"); u && *u) return std::string(u);
  return Fail(NewError("user: unknown userid " + std::to_string(::getuid())));
}

}  // namespace tamo::system
