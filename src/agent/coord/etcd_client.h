#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "net/http_client.h"

namespace tamo::coord {

struct EtcdOptions {
  // Client URLs of the cluster's members ("http://127.0.0.1:2379", https too);
  // a request that fails on one is tried on the next.
  std::vector<std::string> endpoints;
  std::string user;  // with `password`: etcd's own authentication
  std::string password;
  std::chrono::milliseconds request_timeout{2000};
};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t lease = 0;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
};

// A small client of etcd's v3 API through its JSON gateway (/v3/...): keys and
// values travel base64-encoded, 64-bit numbers as strings. Safe for use from
// several threads.
class EtcdClient {
 public:
  explicit EtcdClient(EtcdOptions opts);

  // A lease of `ttl`; its id.
  Result<int64_t> Grant(std::chrono::seconds ttl) const;
  // Renews the lease; the TTL left, 0 when the lease no longer exists.
  Result<int64_t> KeepAlive(int64_t lease) const;
  tamo::Error Revoke(int64_t lease) const;
  // Every key that starts with `prefix`, with the store's revision.
  Result<std::vector<KeyValue>> List(std::string_view prefix) const;
  tamo::Error Put(std::string_view key, std::string_view value, int64_t lease) const;
  // Puts the key only when it does not exist; whether it was put.
  Result<bool> PutIfAbsent(std::string_view key, std::string_view value, int64_t lease) const;
  // Deletes the key only while it holds `value`; whether it was deleted.
  Result<bool> DeleteIfValue(std::string_view key, std::string_view value) const;

 private:
  Result<std::string> call(std::string_view path, const std::string& body) const;
  // One transaction of a single comparison and a single operation on success:
  // whether the comparison held (and the operation ran).
  Result<bool> txn(json::Object compare, json::Object op) const;
  Result<std::string> authenticate(const std::string& endpoint) const;

  EtcdOptions opts_;
  net::HttpClient http_;
  mutable std::mutex mu_;
  mutable size_t preferred_ = 0;  // the endpoint that answered last
  mutable std::string token_;
};

}  // namespace tamo::coord
