#The relay between browser clients and an MCP server.
tamo_module(ide_claude_bridge SOURCES claude_bridge.cpp DEPS tamo_net tamo_base)
