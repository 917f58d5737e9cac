#pragma once

// The MCP endpoint of a tool server (Streamable HTTP, JSON replies only): the
// handshake revisions 2025-06-18 and 2025-11-25 and the stateless revision
// 2026-07-28, on the same path as the server's REST description. Its tools
// come from the server's registry.

#include <cstddef>
#include <string>
#include <string_view>

#include "ide/tools/registry.h"
#include "net/http_server.h"

namespace tamo::ide::tools {

// The program's version (the project's), as both tool servers report it.
inline constexpr std::string_view kServerVersion = TAMO_PROJECT_VERSION;
// Largest JSON-RPC message read; larger ones get 413.
inline constexpr size_t kMaxMessage = 1 << 20;

struct ServerInfo {
  std::string name;          // "tamo-ide"
  std::string version;       // kServerVersion
  std::string instructions;  // what this mode offers, for the agent
};

class McpEndpoint {
 public:
  // `tools` must outlive the endpoint.
  McpEndpoint(const Registry& tools, ServerInfo info);

  // Answers `req` when it is MCP: a POST carrying a JSON-RPC 2.0 message (or one
  // that declares itself MCP by its headers), or a GET that asks only for an
  // event stream (405: this server opens no stream of its own). Returns false,
  // leaving `resp` alone, for every other request, which the caller answers
  // as its REST route. Headers the caller set on `resp` stay. Runs tools on
  // the calling thread.
  bool Serve(const net::Request& req, net::Response& resp) const;

 private:
  const Registry& tools_;
  ServerInfo info_;
};

}  // namespace tamo::ide::tools
