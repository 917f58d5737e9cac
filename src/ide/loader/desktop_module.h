#pragma once

// The contract between the tamo-ide executable and its desktop module, a shared
// object that holds the window shell and the desktop assembly (and so the only
// code that needs the GUI toolkit). The executable loads it only when it picks
// desktop mode, so headless mode never maps the toolkit.

// The module's file name.
inline constexpr const char* kDesktopModuleFile = "tamo-ide-desktop.so";
// The one symbol the module exports: runs desktop mode on the whole command
// line (see RunDesktop in ide/desktop/desktop.h). Main thread.
inline constexpr const char* kDesktopEntrySymbol = "tamo_ide_desktop_main";
using DesktopEntry = int (*)(int argc, char** argv);

extern "C" int tamo_ide_desktop_main(int argc, char** argv);
