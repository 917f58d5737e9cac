#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/program/program.h"

namespace tamo::testing {

// A cluster of real etcd servers (Debian's etcd-server) on 127.0.0.1, each
// with free client and peer ports and its data in a temporary folder that goes
// with the cluster. Members can be stopped and started again.
class EtcdCluster {
 public:
  // Starts `members` servers and waits until the cluster answers; the error
  // says why it cannot run here (no etcd binary, no quorum in time).
  static Result<std::unique_ptr<EtcdCluster>> Start(int members);
  ~EtcdCluster();

  // The client URLs, one per member ("http://127.0.0.1:PORT").
  std::vector<std::string> Endpoints() const;
  void StopMember(int i);
  tamo::Error StartMember(int i);

 private:
  EtcdCluster() = default;
  std::vector<std::string> args(int i, bool existing) const;

  std::string binary_;
  std::string dir_;
  std::vector<int> client_ports_;
  std::vector<int> peer_ports_;
  std::vector<std::unique_ptr<Program>> procs_;
};

}  // namespace tamo::testing
