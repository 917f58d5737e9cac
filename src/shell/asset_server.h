#pragma once

#include <string>
#include <string_view>

#include "shell/file_tree.h"

namespace tamo::shell {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string_view body;  // points into the tree (or a static text)
};

// Serves a file tree to the web views. "/" serves index.html. A path with no
// file of its own and no extension ("/tray", "/settings/x") also serves
// index.html, so that the front-end's router can show its own views; any
// other missing path is 404.
class AssetServer {
 public:
  explicit AssetServer(FileTree tree) : tree_(std::move(tree)) {}

  // `path` is the URL path, already percent-decoded ("/index.html").
  AssetResponse Serve(std::string_view path) const;

 private:
  FileTree tree_;
};

// The MIME type for a file name by its extension ("application/octet-stream" if unknown).
std::string ContentTypeFor(std::string_view name);

}  // namespace tamo::shell
