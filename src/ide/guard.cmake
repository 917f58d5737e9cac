# What the loopback tool servers share: the Host and Origin check and the choice
# of calls answered on the I/O thread.
tamo_module(ide_guard SOURCES loopback_guard.cpp call_routing.cpp
  DEPS tamo_ide_tool_server tamo_net tamo_base)
