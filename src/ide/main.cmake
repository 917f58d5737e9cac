# The tamo-ide executable: headless mode always, desktop mode when Qt 6 is built in.
tamo_executable(tamo-ide SOURCES main.cpp DEPS tamo_ide_entry tamo_ide_headless tamo_base)
if(TARGET tamo_ide_desktop)
  target_link_libraries(tamo-ide PRIVATE tamo_ide_desktop)
  target_compile_definitions(tamo-ide PRIVATE TAMO_HAVE_DESKTOP=1)
endif()
