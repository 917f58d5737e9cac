# Desktop mode: the tool server and the desktop assembly. Only the assembly
# needs Qt.

# The desktop tool server and the greet service (bound services; no toolkit).
tamo_module(ide_mcp_bridge
  SOURCES mcp_bridge.cpp greetservice.cpp
  DEPS tamo_ide_webview tamo_ide_tool_server tamo_ide_guard tamo_ide_brain tamo_ide_claude_bridge tamo_ws tamo_net
       tamo_shell fmt::fmt)

# The desktop module tamo-ide-desktop.so: the Qt shell and the desktop assembly,
# which the executable loads only when it picks desktop mode. It carries its
# own copies of the project's libraries and exports nothing but its entry.
if(TAMO_DESKTOP)
  add_library(tamo_ide_desktop MODULE desktop.cpp desktop_module.cpp)
  target_include_directories(tamo_ide_desktop PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tamo_ide_desktop PRIVATE tamo_ide_mcp_bridge tamo_ide_frontend
                                                 tamo_shell_qt)
  target_link_options(tamo_ide_desktop PRIVATE
    -Wl,--no-undefined -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/desktop_module.map)
  set_target_properties(tamo_ide_desktop PROPERTIES
    PREFIX "" OUTPUT_NAME tamo-ide-desktop
    LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/desktop_module.map)
  tamo_warnings(tamo_ide_desktop)
endif()
