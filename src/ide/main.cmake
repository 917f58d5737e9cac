# The build's source revision, looked up again at every build.
set(TAMO_REVISION "" CACHE STRING "Source revision to report when the tree is not a git checkout")
set(_tamo_revision_cpp ${CMAKE_CURRENT_BINARY_DIR}/build_revision.cpp)
add_custom_target(tamo_build_revision
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${_tamo_revision_cpp}
          -DREVISION=${TAMO_REVISION} -P ${PROJECT_SOURCE_DIR}/cmake/BuildRevision.cmake
  BYPRODUCTS ${_tamo_revision_cpp}
  VERBATIM)

# --help and --version.
tamo_module(ide_usage SOURCES usage.cpp ${_tamo_revision_cpp} DEPS tamo_base)
add_dependencies(tamo_ide_usage tamo_build_revision)
target_compile_definitions(tamo_ide_usage PRIVATE TAMO_VERSION="${PROJECT_VERSION}")

# Finds and loads the desktop module, relative to the executable.
file(RELATIVE_PATH _tamo_module_reldir /${CMAKE_INSTALL_BINDIR} /${TAMO_INSTALL_PKGLIBDIR})
tamo_module(ide_loader SOURCES desktop_loader.cpp DEPS tamo_base ${CMAKE_DL_LIBS})
target_compile_definitions(tamo_ide_loader PRIVATE TAMO_DESKTOP_MODULE_RELDIR="${_tamo_module_reldir}")

# The tamo-ide executable: headless mode linked in, desktop mode loaded as a
# module when it is chosen. It links no GUI toolkit.
tamo_executable(tamo-ide
  SOURCES main.cpp
  DEPS tamo_ide_entry tamo_ide_headless tamo_ide_loader tamo_ide_usage tamo_base)
if(TARGET tamo_ide_desktop)
  add_dependencies(tamo-ide tamo_ide_desktop)
endif()
