#include "support/etcd/etcd_cluster.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/http_client.h"
#include "net/http_server.h"
#include "system/command.h"

namespace tamo::testing {
namespace {

using namespace std::chrono_literals;

int freePort() {
  net::HttpServer probe;
  if (probe.Listen("127.0.0.1:0")) return 0;
  const std::string addr = probe.Addr();
  probe.Close();
  return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
}

bool healthy(const std::string& endpoint) {
  net::HttpClient client({.timeout = 1s});
  auto r = client.Do(Context::Background(), {"GET", endpoint + "/health", {}, {}});
  return r && r->status == 200 && r->body.find("\"true\"") != std::string::npos;
}

}  // namespace

Result<std::unique_ptr<EtcdCluster>> EtcdCluster::Start(int members) {
  auto bin = system::LookPath("etcd");
  if (!bin) return Fail(NewError("etcd is not installed (Debian package etcd-server)"));
  std::unique_ptr<EtcdCluster> c(new EtcdCluster());
  c->binary_ = *bin;
  char tmpl[] = "/tmp/tamo-etcd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail(NewError("cannot make a temporary folder"));
  c->dir_ = tmpl;
  for (int i = 0; i < members; ++i) {
    c->client_ports_.push_back(freePort());
    c->peer_ports_.push_back(freePort());
  }
  c->procs_.resize(members);
  for (int i = 0; i < members; ++i) {
    c->procs_[i] = std::make_unique<Program>(
        c->args(i, false), std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  }
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (const std::string& e : c->Endpoints()) {
    while (!healthy(e)) {
      if (std::chrono::steady_clock::now() > end) {
        return Fail(NewError("etcd cluster not healthy in 30 s: " + c->procs_[0]->Output()));
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  return c;
}

EtcdCluster::~EtcdCluster() {
  procs_.clear();  // each Program kills its server
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> EtcdCluster::Endpoints() const {
  std::vector<std::string> out;
  for (int p : client_ports_) out.push_back(fmt::format("http://127.0.0.1:{}", p));
  return out;
}

std::vector<std::string> EtcdCluster::args(int i, bool existing) const {
  std::string initial;
  for (size_t k = 0; k < peer_ports_.size(); ++k) {
    if (k) initial += ",";
    initial += fmt::format("m{}=http://127.0.0.1:{}", k, peer_ports_[k]);
  }
  const std::string client = fmt::format("http://127.0.0.1:{}", client_ports_[i]);
  const std::string peer = fmt::format("http://127.0.0.1:{}", peer_ports_[i]);
  return {binary_, "--name", fmt::format("m{}", i), "--data-dir", fmt::format("{}/m{}", dir_, i),
          "--listen-client-urls", client, "--advertise-client-urls", client, "--listen-peer-urls",
          peer, "--initial-advertise-peer-urls", peer, "--initial-cluster", initial,
          "--initial-cluster-state", existing ? "existing" : "new", "--initial-cluster-token",
          "tamo-test",
          // Quick elections: the tests stop members and expect the rest to go on.
          "--heartbeat-interval", "50", "--election-timeout", "500"};
}

void EtcdCluster::StopMember(int i) {
  if (procs_[i]) {
    procs_[i]->Signal(SIGKILL);
    (void)procs_[i]->Wait(10s);
    procs_[i].reset();
  }
}

Error EtcdCluster::StartMember(int i) {
  if (procs_[i]) return {};
  procs_[i] = std::make_unique<Program>(
      args(i, true), std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!healthy(Endpoints()[i])) {
    if (std::chrono::steady_clock::now() > end) return NewError("etcd member did not come back");
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

}  // namespace tamo::testing
