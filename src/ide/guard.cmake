# The Host and Origin check shared by the loopback tool servers.
tamo_module(ide_guard SOURCES loopback_guard.cpp DEPS tamo_net tamo_base)
