// WebSocket frames sent into the hub by one client, after a valid upgrade.
// The first input byte chooses the form of the rest: odd, raw bytes as they
// are; even, a list of frames the harness masks and sizes, each one header byte
// (FIN, RSV and opcode), one length byte and the payload, so that the fuzzer
// reaches the hub's messages (subscribe, ping, ...) without having to learn
// the masking. The hub must go on serving, never crash or hang.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "fuzz/loopback_peer.h"
#include "net/http_server.h"
#include "ws/hub.h"

namespace {

uint16_t port = 0;
// Kept for the life of the process.
std::shared_ptr<tamo::ws::Hub>* hub = nullptr;
tamo::net::HttpServer* server = nullptr;

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// Client frames with a zero masking key, whose payload goes as it is.
std::string frames(std::string_view in) {
  std::string out;
  while (in.size() >= 2) {
    const auto header = static_cast<char>(in[0]);
    size_t len = static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    len = std::min(len, in.size());
    out += header;
    if (len < 126) {
      out += static_cast<char>(0x80 | len);
    } else {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(len & 0xFF);
    }
    out.append(4, '\0');
    out.append(in.substr(0, len));
    in.remove_prefix(len);
  }
  return out;
}

void start() {
  tamo::ws::HubConfig cfg;
  cfg.WriteTimeout = std::chrono::seconds(2);
  hub = new std::shared_ptr<tamo::ws::Hub>(tamo::ws::NewHubWithConfig(std::move(cfg)));
  std::thread([h = *hub] { h->Run(tamo::Context::Background()); }).detach();
  server = new tamo::net::HttpServer();
  server->Handle("/ws", (*hub)->Handler());
  if (tamo::Error e = server->Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "listen: %s\n", e.Text().c_str());
    std::abort();
  }
  port = tamo::fuzz::PortOf(server->Addr());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  tamo::fuzz::LoopbackPeer peer(port);
  peer.Write(kUpgrade);
  const std::string& head = peer.ReadUntil("\r\n\r\n");
  if (!head.starts_with("HTTP/1.1 101 ")) {
    std::fprintf(stderr, "upgrade refused: %.200s\n", head.c_str());
    std::abort();
  }
  peer.Write(data[0] & 1 ? std::string(in) : frames(in));
  peer.Finish();
  return 0;
}
