#include "ide/frontend/frontend.h"

#include <span>

namespace tamo::ide::embedded {
// Defined by the sources the build generates from frontend/ and assets/.
std::span<const shell::EmbeddedFile> FrontendFiles();
std::span<const shell::EmbeddedFile> TrayIconFiles();
}  // namespace tamo::ide::embedded

namespace tamo::ide {

shell::FileTree EmbeddedFrontend() {
  static const shell::FileTree tree(embedded::FrontendFiles());
  return tree;
}

std::string_view TrayIconPNG() { return embedded::TrayIconFiles().front().data; }

}  // namespace tamo::ide
