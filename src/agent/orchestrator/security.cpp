#include "agent/orchestrator/security.h"

namespace tamo::orchestrator {
namespace {

// The last element of a slash-separated path, as the path library names it:
// trailing slashes removed, "." for empty input, "/" for nothing but slashes.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  if (auto pos = path.rfind('/'); pos != std::string_view::npos) path.remove_prefix(pos + 1);
  return path;
}

bool safeNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

Result<std::string> SanitizePath(std::string_view element) {
  std::string_view base = baseName(element);
  bool ok = !base.empty();
  for (char c : base) ok = ok && safeNameChar(c);
  if (!ok) {
    return Fail(NewError("agentci.SanitizePath: invalid characters in path element: " +
                         std::string(element)));
  }
  if (base == "." || base == "..") {
    return Fail(NewError("agentci.SanitizePath: invalid path element: " + std::string(base)));
  }
  return std::string(base);
}

std::string EscapeShellArg(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

PreparedCommand SecureSSHCommandContext(const Context& ctx, std::string_view host,
                                        std::string_view command) {
  return PreparedCommand{
      ctx, system::Command{"ssh",
                           {"-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o",
                            "ConnectTimeout=10", std::string(host), std::string(command)},
                           std::nullopt}};
}

}  // namespace tamo::orchestrator
