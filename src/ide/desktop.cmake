# Desktop mode: the tool server and the desktop assembly. Only the assembly
# (tamo_ide_desktop) needs Qt.

# The desktop tool server and the greet service (bound services; no toolkit).
tamo_module(ide_mcp_bridge
  SOURCES mcp_bridge.cpp greetservice.cpp
  DEPS tamo_ide_webview tamo_ide_tool_server tamo_ide_guard tamo_ide_brain tamo_ide_claude_bridge tamo_ws tamo_net
       tamo_shell fmt::fmt)

if(TAMO_DESKTOP)
  tamo_module(ide_desktop SOURCES desktop.cpp DEPS tamo_ide_mcp_bridge tamo_ide_frontend tamo_shell_qt)
endif()
