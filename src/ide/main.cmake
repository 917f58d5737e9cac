tamo_executable(tamo-ide SOURCES main.cpp DEPS tamo_base)
