# Headless mode: the daemon assembly and its control server.
tamo_module(ide_headless
  SOURCES headless.cpp headless_mcp.cpp headless_webhook.cpp headless_coord.cpp
  DEPS tamo_ide_entry tamo_ide_brain tamo_ide_tool_server tamo_ide_guard tamo_agent_jobrunner
       tamo_agent_jobrunner_forgejo tamo_agent_jobrunner_handlers tamo_agent_jobrunner_webhook tamo_agent_coord
       tamo_agent_orchestrator
       tamo_config tamo_process tamo_scm_forge tamo_system tamo_system_notify tamo_net tamo_base)
