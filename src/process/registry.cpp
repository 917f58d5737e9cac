#include "process/registry.h"

#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "process/file_util.h"

namespace tamo::process {
namespace {

std::string slashToDash(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '-';
  }
  return out;
}

}  // namespace

std::string EntryJson(const DaemonEntry& e) {
  json::Object o;
  o["code"] = e.code;
  o["daemon"] = e.daemon;
  o["pid"] = e.pid;
  if (!e.health.empty()) o["health"] = e.health;
  if (!e.project.empty()) o["project"] = e.project;
  if (!e.binary.empty()) o["binary"] = e.binary;
  o["started"] = Rfc3339Nano(e.started, e.started_zone);
  return json::Write(o, json::WriteOptions{.indent = true});
}

std::string Registry::EntryPath(std::string_view code, std::string_view daemon) const {
  return dir_ + "/" + slashToDash(code) + "-" + slashToDash(daemon) + ".json";
}

Error Registry::Register(DaemonEntry entry) const {
  if (entry.started == SystemTime{}) {
    entry.started = std::chrono::system_clock::now();
    entry.started_zone = Zone::Local;
  }
  if (Error e = detail::MkdirAll(dir_, 0755)) return e;
  return detail::WriteFile(EntryPath(entry.code, entry.daemon), EntryJson(entry), 0644);
}

Error Registry::Unregister(std::string_view code, std::string_view daemon) const {
  std::string path = EntryPath(code, daemon);
  if (::unlink(path.c_str()) != 0) return FromErrno(errno, "remove", path);
  return {};
}

}  // namespace tamo::process
