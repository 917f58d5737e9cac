#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "agent/coord/coordinator.h"
#include "agent/coord/etcd_client.h"
#include "support/etcd/etcd_cluster.h"

namespace tamo::coord {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::vector<std::string> twelveRepos() {
  std::vector<std::string> out;
  for (int i = 0; i < 12; ++i) out.push_back("team/r" + std::to_string(i));
  return out;
}

class EtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testing::EtcdCluster::Start(3);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    cluster_ = std::move(*c).release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    prefix_ = "/t" + std::to_string(++counter_) + "/";
  }
  CoordinatorOptions options(std::string id) const {
    CoordinatorOptions o;
    o.etcd.endpoints = cluster_->Endpoints();
    o.prefix = prefix_;
    o.lease_ttl = 3s;
    o.member_id = std::move(id);
    return o;
  }

  static inline testing::EtcdCluster* cluster_ = nullptr;
  static inline int counter_ = 0;
  std::string prefix_;
};

TEST_F(EtcdTest, ClientOperations) {
  // A dead first endpoint is skipped.
  EtcdOptions opts{{"http://127.0.0.1:1", cluster_->Endpoints()[0]}, "", "", 2000ms};
  EtcdClient etcd(opts);
  auto lease = etcd.Grant(5s);
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  auto ttl = etcd.KeepAlive(*lease);
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(*ttl, 0);

  const std::string key = prefix_ + "repos/o/r";
  EXPECT_EQ(etcd.PutIfAbsent(key, "me", *lease), true);
  EXPECT_EQ(etcd.PutIfAbsent(key, "other", 0), false);
  ASSERT_FALSE(etcd.Put(prefix_ + "members/x\xff", "{}", 0));
  auto all = etcd.List(prefix_);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].key, key);
  EXPECT_EQ((*all)[1].value, "me");
  EXPECT_EQ((*all)[1].lease, *lease);
  EXPECT_EQ((*all)[0].key, prefix_ + "members/x\xff");

  EXPECT_EQ(etcd.DeleteIfValue(key, "other"), false);
  EXPECT_EQ(etcd.DeleteIfValue(key, "me"), true);
  ASSERT_FALSE(etcd.Revoke(*lease));
  EXPECT_EQ(etcd.KeepAlive(*lease).value_or(-1), 0);  // gone

  EtcdClient nowhere({{"http://127.0.0.1:1"}, "", "", 500ms});
  auto err = nowhere.Grant(5s);
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().Text().find("failed on every endpoint"), std::string::npos);
}

// Three daemons share twelve repositories; when one goes, the others take its share.
TEST_F(EtcdTest, EveryRepositoryHasOneOwner) {
  std::vector<std::unique_ptr<Coordinator>> daemons;
  for (const char* id : {"a:1", "b:2", "c:3"}) {
    auto c = Coordinator::Start(options(id), twelveRepos());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    (*c)->SetBusy([] { return false; });
    daemons.push_back(std::move(*c));
  }
  auto owners = [&] {
    std::map<std::string, int> n;
    for (auto& d : daemons) {
      if (!d) continue;
      for (const std::string& r : d->Held()) n[r]++;
    }
    return n;
  };
  // Every repository held once, and (once the first daemon has let go of what
  // the later ones hash to) every daemon holding some.
  auto onePerRepo = [&] {
    auto n = owners();
    if (n.size() != 12) return false;
    for (auto& d : daemons) {
      if (d && d->Held().empty()) return false;
    }
    for (auto& [r, k] : n) {
      if (k != 1) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(onePerRepo, 10s));
  for (auto& d : daemons) EXPECT_TRUE(d->MayAct());
  const json::Object status = daemons[0]->Status();
  EXPECT_EQ(status.at("member").as_string(), "a:1");
  EXPECT_EQ(status.at("state").as_string(), "active");

  daemons[1].reset();  // leaves, letting go of its share
  ASSERT_TRUE(eventually(onePerRepo, 6s));
}

// Cut off from a quorum, a daemon stops acting within a third of its TTL, and
// acts again once the cluster is back.
TEST_F(EtcdTest, FencedWithoutQuorum) {
  auto c = Coordinator::Start(options("solo:1"), twelveRepos());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE((*c)->MayAct());
  cluster_->StopMember(1);
  cluster_->StopMember(2);
  // A third of the TTL (1 s) after the last confirmation, plus one keeper round.
  EXPECT_TRUE(eventually([&] { return !(*c)->MayAct(); }, 3s));
  EXPECT_EQ((*c)->Status().at("state").as_string(), "fenced");
  ASSERT_FALSE(cluster_->StartMember(1));
  ASSERT_FALSE(cluster_->StartMember(2));
  EXPECT_TRUE(eventually([&] { return (*c)->MayAct(); }, 15s));
  EXPECT_TRUE(eventually([&] { return (*c)->Held().size() == 12; }, 10s));
}

}  // namespace
}  // namespace tamo::coord
