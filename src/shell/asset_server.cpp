#include "shell/asset_server.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace tamo::shell {

std::string ContentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  std::string lower = ToLower(name);
  for (const auto& [ext, type] : kTypes) {
    if (EndsWith(lower, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

AssetResponse AssetServer::Serve(std::string_view path) const {
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty() || EndsWith(rel, "/")) {
    std::string index = std::string(rel) + "index.html";
    if (auto body = tree_.Read(index)) return {200, ContentTypeFor(index), *body};
  } else if (auto body = tree_.Read(rel)) {
    return {200, ContentTypeFor(rel), *body};
  } else {
    std::string_view last =
        rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
    if (last.find('.') == std::string_view::npos) {
      if (auto index = tree_.Read("index.html")) return {200, ContentTypeFor("index.html"), *index};
    }
  }
  return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

}  // namespace tamo::shell
