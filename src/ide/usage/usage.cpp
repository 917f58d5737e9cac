#include "ide/usage/usage.h"

#include "ide/usage/build_revision.h"

namespace tamo::ide {

// Laid out for help2man as well as for a terminal: a heading is an unindented
// line ending in a colon, an option or variable line starts with two spaces.
std::string_view HelpText() {
  return R"(Usage: tamo-ide [--headless] [--dry-run]
  or:  tamo-ide --help | --version
Serve AI coding agents: a desktop tray panel of web views with a tool server,
or a headless daemon that moves the children of Forgejo epics along.

With a display (DISPLAY or WAYLAND_DISPLAY not empty) and without --headless,
tamo-ide runs in desktop mode: a tray icon with a hidden panel of web views,
and on 127.0.0.1:9877 a tool server ("/mcp", "/mcp/tools", "/mcp/call",
"/health") and a WebSocket hub ("/ws"). "Quit" in the tray menu ends it.

Otherwise it runs headless, as a daemon: every 60 s it reads the configured
Forgejo repositories, finds the epics (open issues labelled "epic" whose body
is a checklist of child issues) and acts on each unchecked child: publish a
draft, ask for a fix, dismiss stale reviews, squash-merge, tick the child, or
dispatch a coding ticket to an agent machine over ssh. Every action is
journalled and reported as a comment on the epic. A control server listens on
127.0.0.1:9877 and the health endpoints ("/health", "/ready") on
127.0.0.1:9878. SIGINT or SIGTERM shuts it down in order. Under systemd
(Type=notify) it reports readiness, status and watchdog pings.

Options:
      --headless     run headless even when a display is present
      --dry-run      headless: find what would be done and log it, change
                     nothing on the forge (the control server can switch this
                     at run time)
      --help         print this help and exit
      --version      print the version and the build's source revision and exit

Other arguments are ignored.

Environment:
  DISPLAY, WAYLAND_DISPLAY
                     a non-empty value of either selects desktop mode
  HOME               the state folder is $HOME/.tamo
  FORGE_URL, FORGE_TOKEN
                     the forge's base URL (default http://localhost:4000) and
                     API token; they take precedence over forge.url and
                     forge.token
  TAMO_REPOS         comma-separated owner/repo list to poll (default:
                     fendrel/tamo, fendrel/tamo-php, fendrel/tamo-tenant,
                     fendrel/tamo-admin)
  TAMO_API_URL, TAMO_API_TOKEN
                     the agentic platform and its memory service (default
                     http://localhost:8000)
  TAMO_CONFIG_<KEY>  overrides a key of the configuration file, dots written as
                     underscores (TAMO_CONFIG_FORGE_URL for forge.url)
  NOTIFY_SOCKET, WATCHDOG_USEC
                     set by systemd for a notify service; without them nothing
                     is sent

Files:
  ~/.tamo/config.yaml
                     configuration: forge.url, forge.token, agentci.agents (the
                     agent machines), agentci.varnet, webhook.listen,
                     webhook.secret, webhook.url (the forge's signed deliveries
                     on POST /webhook start a cycle for the repository that
                     changed)
  ~/.tamo/tamo-ide.pid
                     headless: the PID file; a second instance refuses to start
  ~/.tamo/journal/<owner>/<repo>/<date>.jsonl
                     headless: one JSON line per action

Exit status:
  0                  normal end of either mode, --help, --version
  1                  a fatal start-up failure (another instance running, the
                     health port or the PID file unavailable, the desktop
                     module missing)
)";
}

std::string VersionText() {
  return std::string("tamo-ide ") + TAMO_VERSION + "\nrevision " + BuildRevision() + "\n";
}

}  // namespace tamo::ide
