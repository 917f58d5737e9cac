# The memory tools shared by the desktop and headless tool servers.
tamo_module(ide_brain SOURCES brain_mcp.cpp DEPS tamo_agent_lifecycle tamo_base)
