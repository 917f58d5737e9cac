#include "ide/loader/desktop_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#ifndef TAMO_DESKTOP_MODULE_RELDIR
#define TAMO_DESKTOP_MODULE_RELDIR "../lib/tamo-ide"
#endif

namespace tamo::ide {

namespace fs = std::filesystem;

std::vector<fs::path> DesktopModulePaths(const fs::path& exe_dir) {
  return {exe_dir / kDesktopModuleFile,
          (exe_dir / TAMO_DESKTOP_MODULE_RELDIR / kDesktopModuleFile).lexically_normal()};
}

Result<DesktopEntry> LoadDesktopModule() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(FromErrno(ec.value(), "readlink", "/proc/self/exe"));

  std::string tried;
  for (const fs::path& path : DesktopModulePaths(exe.parent_path())) {
    if (!tried.empty()) tried += "; ";
    if (!fs::exists(path, ec)) {
      tried += path.string() + ": not found";
      continue;
    }
    // Local binding: the module's own copies of the project's libraries stay
    // apart from the executable's. Lazy binding, as for a linked library:
    // resolving every symbol of the toolkit up front costs start-up time.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      tried += dlerror();
      continue;
    }
    if (void* sym = dlsym(handle, kDesktopEntrySymbol)) {
      return reinterpret_cast<DesktopEntry>(sym);
    }
    tried += path.string() + ": no symbol " + kDesktopEntrySymbol;
    dlclose(handle);
  }
  return Fail(NewError("cannot load the desktop module " + std::string(kDesktopModuleFile) + " (" +
                       tried + ")"));
}

}  // namespace tamo::ide
