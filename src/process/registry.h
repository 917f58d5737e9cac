#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_format.h"

namespace tamo::process {

// The record a running daemon leaves in a registry directory.
struct DaemonEntry {
  std::string code;
  std::string daemon;
  int pid = 0;
  std::string health;    // written only when non-empty
  std::string project;   // written only when non-empty
  std::string binary;    // written only when non-empty
  SystemTime started{};  // the zero value means "now" at Register
  Zone started_zone = Zone::Local;
};

// The entry as its file holds it: JSON indented by two spaces, keys in the
// order code, daemon, pid, health, project, binary, started; no final line end.
std::string EntryJson(const DaemonEntry& e);

// A directory of daemon entries, one file "<code>-<daemon>.json" each (every
// "/" in either name becomes "-").
class Registry {
 public:
  explicit Registry(std::string dir) : dir_(std::move(dir)) {}

  // Writes the entry (mode 0644), creating the directory (0755) when missing.
  Error Register(DaemonEntry entry) const;
  // Deletes the entry file of `code` and `daemon`.
  Error Unregister(std::string_view code, std::string_view daemon) const;
  // The file path of an entry.
  std::string EntryPath(std::string_view code, std::string_view daemon) const;

 private:
  std::string dir_;
};

}  // namespace tamo::process
