#include "agent/coord/etcd_client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "log/errors.h"

namespace tamo::coord {
namespace {

const std::string kOp = "coord.etcd";

// The first key after every key that starts with `prefix` (etcd's range_end).
std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

int64_t number(const json::Object& o, std::string_view name) {
  const json::Value* v = json::Field(o, name);
  if (v == nullptr) return 0;
  if (v->is_string()) {
    long long n = 0;
    return ParseInt64(v->get_string(), n) ? n : 0;
  }
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  return 0;
}

std::string text(const json::Object& o, std::string_view name) {
  const json::Value* v = json::Field(o, name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

Result<json::Object> object(const std::string& body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return Fail(NewError("etcd: answer is not a JSON object"));
  return v->as_object();
}

Result<KeyValue> keyValue(const json::Value& v) {
  if (!v.is_object()) return Fail(NewError("etcd: key-value is not an object"));
  const json::Object& o = v.as_object();
  auto key = Base64Decode(text(o, "key"));
  auto value = Base64Decode(text(o, "value"));
  if (!key || !value) return Fail(NewError("etcd: key-value is not base64"));
  return KeyValue{*key, *value, number(o, "lease"), number(o, "create_revision"),
                  number(o, "mod_revision")};
}

std::string leaseText(int64_t lease) { return std::to_string(lease); }

}  // namespace

EtcdClient::EtcdClient(EtcdOptions opts)
    : opts_(std::move(opts)), http_(net::ClientOptions{opts_.request_timeout}) {}

Result<std::string> EtcdClient::authenticate(const std::string& endpoint) const {
  json::Object req;
  req["name"] = opts_.user;
  req["password"] = opts_.password;
  net::ClientRequest r{"POST", endpoint + "/v3/auth/authenticate", {}, json::Write(req)};
  r.headers.Set("Content-Type", "application/json");
  auto resp = http_.Do(Context::Background(), r);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    return Fail(NewError(fmt::format("etcd: authentication refused (HTTP {})", resp->status)));
  }
  auto o = object(resp->body);
  if (!o) return Fail(o.error());
  return text(*o, "token");
}

Result<std::string> EtcdClient::call(std::string_view path, const std::string& body) const {
  if (opts_.endpoints.empty()) return Fail(log::E(kOp, "no endpoints configured"));
  size_t first;
  {
    std::lock_guard lock(mu_);
    first = preferred_;
  }
  Error last;
  for (size_t k = 0; k < opts_.endpoints.size(); ++k) {
    const size_t i = (first + k) % opts_.endpoints.size();
    std::string endpoint = opts_.endpoints[i];
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    std::string token;
    if (!opts_.user.empty()) {
      std::lock_guard lock(mu_);
      token = token_;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!opts_.user.empty() && token.empty()) {
        auto t = authenticate(endpoint);
        if (!t) {
          last = t.error();
          break;
        }
        token = *t;
        std::lock_guard lock(mu_);
        token_ = token;
      }
      net::ClientRequest r{"POST", endpoint + std::string(path), {}, body};
      r.headers.Set("Content-Type", "application/json");
      if (!token.empty()) r.headers.Set("Authorization", token);
      auto resp = http_.Do(Context::Background(), r);
      if (!resp) {
        last = resp.error();
        break;
      }
      if (resp->status == 401 && !opts_.user.empty() && attempt == 0) {
        token.clear();  // an expired token: once more with a new one
        continue;
      }
      if (resp->status != 200) {
        // The gateway's error answer: {"error": ..., "code": ..., "message": ...}.
        std::string why = resp->body.substr(0, 256);
        if (auto o = object(resp->body)) {
          if (std::string m = text(*o, "message"); !m.empty()) why = m;
        }
        last = NewError(fmt::format("HTTP {}: {}", resp->status, why));
        break;
      }
      std::lock_guard lock(mu_);
      preferred_ = i;
      return std::move(resp->body);
    }
  }
  return Fail(log::E(kOp, fmt::format("request {} failed on every endpoint", path), last));
}

Result<int64_t> EtcdClient::Grant(std::chrono::seconds ttl) const {
  json::Object req;
  req["TTL"] = std::to_string(ttl.count());
  auto body = call("/v3/lease/grant", json::Write(req));
  if (!body) return Fail(body.error());
  auto o = object(*body);
  if (!o) return Fail(o.error());
  const int64_t id = number(*o, "ID");
  if (id == 0) return Fail(log::E(kOp, "lease grant returned no id: " + text(*o, "error")));
  return id;
}

Result<int64_t> EtcdClient::KeepAlive(int64_t lease) const {
  json::Object req;
  req["ID"] = leaseText(lease);
  auto body = call("/v3/lease/keepalive", json::Write(req));
  if (!body) return Fail(body.error());
  // One message of the stream: {"result": {"ID": ..., "TTL": ...}}; no TTL
  // means the lease is gone.
  auto o = object(*body);
  if (!o) return Fail(o.error());
  const json::Value* result = json::Field(*o, "result");
  if (result == nullptr || !result->is_object()) {
    return Fail(log::E(kOp, "lease keepalive returned no result"));
  }
  return number(result->as_object(), "TTL");
}

Error EtcdClient::Revoke(int64_t lease) const {
  json::Object req;
  req["ID"] = leaseText(lease);
  auto body = call("/v3/lease/revoke", json::Write(req));
  return body ? Error{} : body.error();
}

Result<std::vector<KeyValue>> EtcdClient::List(std::string_view prefix) const {
  json::Object req;
  req["key"] = Base64Encode(prefix);
  req["range_end"] = Base64Encode(prefixEnd(prefix));
  auto body = call("/v3/kv/range", json::Write(req));
  if (!body) return Fail(body.error());
  auto o = object(*body);
  if (!o) return Fail(o.error());
  std::vector<KeyValue> out;
  if (const json::Value* kvs = json::Field(*o, "kvs"); kvs && kvs->is_array()) {
    for (const json::Value& v : kvs->as_array()) {
      auto kv = keyValue(v);
      if (!kv) return Fail(kv.error());
      out.push_back(std::move(*kv));
    }
  }
  return out;
}

Error EtcdClient::Put(std::string_view key, std::string_view value, int64_t lease) const {
  json::Object req;
  req["key"] = Base64Encode(key);
  req["value"] = Base64Encode(value);
  if (lease != 0) req["lease"] = leaseText(lease);
  auto body = call("/v3/kv/put", json::Write(req));
  return body ? Error{} : body.error();
}

Result<bool> EtcdClient::PutIfAbsent(std::string_view key, std::string_view value,
                                     int64_t lease) const {
  json::Object compare;
  compare["target"] = "CREATE";
  compare["key"] = Base64Encode(key);
  compare["result"] = "EQUAL";
  compare["create_revision"] = "0";
  json::Object put;
  put["key"] = Base64Encode(key);
  put["value"] = Base64Encode(value);
  if (lease != 0) put["lease"] = leaseText(lease);
  json::Object op;
  op["request_put"] = put;
  return txn(std::move(compare), std::move(op));
}

Result<bool> EtcdClient::DeleteIfValue(std::string_view key, std::string_view value) const {
  json::Object compare;
  compare["target"] = "VALUE";
  compare["key"] = Base64Encode(key);
  compare["result"] = "EQUAL";
  compare["value"] = Base64Encode(value);
  json::Object del;
  del["key"] = Base64Encode(key);
  json::Object op;
  op["request_delete_range"] = del;
  return txn(std::move(compare), std::move(op));
}

Result<bool> EtcdClient::txn(json::Object compare, json::Object op) const {
  json::Object req;
  req["compare"] = json::Array{compare};
  req["success"] = json::Array{op};
  auto body = call("/v3/kv/txn", json::Write(req));
  if (!body) return Fail(body.error());
  auto o = object(*body);
  if (!o) return Fail(o.error());
  const json::Value* ok = json::Field(*o, "succeeded");
  return ok != nullptr && ok->is_bool() && ok->get_bool();
}

}  // namespace tamo::coord
