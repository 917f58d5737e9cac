# The front-end build output and the tray icon, compiled into the program by a
# generated source (no files are read at run time).
file(GLOB_RECURSE _tamo_frontend_files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/frontend/dist/*)
list(SORT _tamo_frontend_files)
set(_tamo_embed ${PROJECT_SOURCE_DIR}/src/shell/embed_files.cmake)
function(_tamo_embed_files out fn files)
  list(JOIN files "," joined)
  list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE deps)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DBASE=${PROJECT_SOURCE_DIR} -DFILES=${joined}
            -DNAMESPACE=tamo::ide::embedded -DFUNCTION=${fn} -P ${_tamo_embed}
    DEPENDS ${deps} ${_tamo_embed}
    VERBATIM)
endfunction()
_tamo_embed_files(${CMAKE_CURRENT_BINARY_DIR}/frontend_files.cpp FrontendFiles
                  "${_tamo_frontend_files}")
_tamo_embed_files(${CMAKE_CURRENT_BINARY_DIR}/tray_icon_files.cpp TrayIconFiles
                  "src/ide/assets/tray_icon.png")
tamo_module(ide_frontend
  SOURCES frontend.cpp ${CMAKE_CURRENT_BINARY_DIR}/frontend_files.cpp
          ${CMAKE_CURRENT_BINARY_DIR}/tray_icon_files.cpp
  DEPS tamo_shell)

