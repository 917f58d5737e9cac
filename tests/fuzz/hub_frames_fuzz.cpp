// WebSocket frames sent into the hub by a client, after a valid upgrade. The
// first input byte chooses the form of the rest.
//
// Most often (its low three bits not all set) the rest is a list of frames
// that the harness masks and sizes, each one header byte, one length byte and
// the payload, so that the fuzzer reaches the hub's messages (subscribe, ping,
// ...) without having to learn the framing. The header byte picks the opcode
// (text most often, then binary, continuation, ping, pong and close) and
// whether the frame is final (three times in four); a control frame is always
// final and carries at most 125 bytes. The fragment order is the fuzzer's, so
// it can still break the protocol there. These frames go over one connection
// kept from input to input, as a browser's would be: after each input the
// harness sends a ping of its own and reads until its pong, so the hub has
// read everything before the next input starts. When the hub closes the
// connection (a close frame, a protocol error), or after kInputsPerConnection
// inputs, the harness closes its side, waits for the hub to close, and
// connects again for the next input.
//
// Otherwise the rest is raw bytes, sent after the upgrade on a connection of
// their own, which the harness then closes: reserved bits and opcodes,
// unmasked, oversized or truncated frames.
//
// The hub must go on serving, never crash or hang. A finding on the kept
// connection may need the inputs before it on that connection; libFuzzer's log
// lists them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "fuzz/loopback_peer.h"
#include "net/http_server.h"
#include "ws/hub.h"

namespace {

using tamo::fuzz::LoopbackPeer;

constexpr int kInputsPerConnection = 1000;

uint16_t port = 0;

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// One client frame with a zero masking key, whose payload goes as it is.
void appendFrame(std::string& out, char header, std::string_view payload) {
  const size_t len = payload.size();
  out += header;
  if (len < 126) {
    out += static_cast<char>(0x80 | len);
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
  }
  out.append(4, '\0');
  out.append(payload);
}

std::string frames(std::string_view in) {
  constexpr unsigned char kOpcodes[8] = {0x1, 0x1, 0x1, 0x2, 0x0, 0x9, 0xA, 0x8};
  std::string out;
  while (in.size() >= 2) {
    const auto pick = static_cast<unsigned char>(in[0]);
    const unsigned char opcode = kOpcodes[pick & 7];
    const bool control = opcode >= 0x8;
    const bool fin = control || (pick & 0xC0) != 0x40;
    size_t len = static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    len = std::min({len, in.size(), control ? size_t{125} : size_t{255}});
    appendFrame(out, static_cast<char>((fin ? 0x80 : 0) | opcode), in.substr(0, len));
    in.remove_prefix(len);
  }
  return out;
}

// A whole server frame at the front of `buf`, or nothing yet.
struct ServerFrame {
  int opcode;
  std::string_view payload;
  size_t size;  // header and payload
};

std::optional<ServerFrame> frontFrame(std::string_view buf) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(buf[i]); };
  if (buf.size() < 2) return std::nullopt;
  if (byte(1) & 0x80) {
    std::fprintf(stderr, "the server sent a masked frame\n");
    std::abort();
  }
  size_t len = byte(1) & 0x7F;
  size_t at = 2;
  if (len == 126) {
    if (buf.size() < 4) return std::nullopt;
    len = (size_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return std::nullopt;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | byte(i);
    at = 10;
  }
  if (buf.size() - at < len) return std::nullopt;
  return ServerFrame{byte(0) & 0x0F, buf.substr(at, len), at + len};
}

std::unique_ptr<LoopbackPeer> upgrade() {
  auto peer = std::make_unique<LoopbackPeer>(port);
  peer->Write(kUpgrade);
  const std::string& head = peer->ReadUntil("\r\n\r\n");
  const size_t end = head.find("\r\n\r\n");
  if (!head.starts_with("HTTP/1.1 101 ") || end == std::string::npos) {
    std::fprintf(stderr, "upgrade refused: %.200s\n", head.c_str());
    std::abort();
  }
  peer->Drop(end + 4);
  return peer;
}

// Sends a ping carrying `tag` and reads up to its pong; false when the server
// sends a close frame or closes first.
bool roundTrip(LoopbackPeer& peer, std::string_view bytes, uint64_t tag) {
  std::string out(bytes);
  std::string payload(reinterpret_cast<const char*>(&tag), sizeof tag);
  appendFrame(out, static_cast<char>(0x89), payload);
  peer.Write(out);
  for (;;) {
    while (auto f = frontFrame(peer.Received())) {
      const bool pong = f->opcode == 0xA && f->payload == payload;
      const bool close = f->opcode == 0x8;
      peer.Drop(f->size);
      if (pong) return true;
      if (close) return false;
    }
    if (!peer.ReadMore()) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tamo::ws::HubConfig cfg;
  cfg.WriteTimeout = std::chrono::seconds(2);
  // Kept for the life of the process, as its loop's thread.
  std::shared_ptr<tamo::ws::Hub> hub = tamo::ws::NewHubWithConfig(std::move(cfg));
  std::thread([hub] { hub->Run(tamo::Context::Background()); }).detach();
  port = tamo::fuzz::ServeOnLoopback(
      [&hub](tamo::net::HttpServer& server) { server.Handle("/ws", hub->Handler()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 7) == 7) {
    auto peer = upgrade();
    peer->Write(in);
    peer->Finish();
    return 0;
  }
  static std::unique_ptr<LoopbackPeer> kept;
  static int served = 0;
  static uint64_t tag = 0;
  if (!kept) {
    kept = upgrade();
    served = 0;
  }
  kept->Arm();
  if (!roundTrip(*kept, frames(in), ++tag) || ++served == kInputsPerConnection) {
    kept->Finish();
    kept.reset();
  }
  return 0;
}
