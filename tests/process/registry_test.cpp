#include "process/registry.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamo::process {
namespace {

using tamo::testing::ReadFile;

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamo-registry-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

SystemTime at(long long seconds, long long nanos) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

TEST_F(RegistryTest, EntryFileNameAndBytes) {
  Registry reg((dir_ / "sub" / "dir").string());
  DaemonEntry e;
  e.code = "x/y";
  e.daemon = "z/w";
  e.pid = 4242;
  e.health = "127.0.0.1:9878";
  e.project = "<p&q>";
  e.binary = "/usr/bin/tamo-ide";
  e.started = at(1773237787, 500000000);
  e.started_zone = Zone::UTC;
  ASSERT_TRUE(reg.Register(e).Ok());
  fs::path file = dir_ / "sub" / "dir" / "x-y-z-w.json";
  EXPECT_EQ(ReadFile(file),
            "{\n"
            "  \"code\": \"x/y\",\n"
            "  \"daemon\": \"z/w\",\n"
            "  \"pid\": 4242,\n"
            "  \"health\": \"127.0.0.1:9878\",\n"
            "  \"project\": \"\\u003cp\\u0026q\\u003e\",\n"
            "  \"binary\": \"/usr/bin/tamo-ide\",\n"
            "  \"started\": \"2026-03-11T14:03:07.5Z\"\n"
            "}");
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644 & ~mask));
  EXPECT_EQ(fs::status(dir_ / "sub").permissions() & fs::perms::all, fs::perms(0755 & ~mask));

  ASSERT_TRUE(reg.Unregister("x/y", "z/w").Ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(Is(reg.Unregister("x/y", "z/w"), ErrNotExist()));
}

TEST_F(RegistryTest, EmptyMembersAreLeftOutAndAZeroStartIsNow) {
  DaemonEntry e;
  e.code = "c";
  e.daemon = "d";
  e.pid = 1;
  e.started = at(0, 0) + std::chrono::seconds(1);  // not the zero time
  e.started_zone = Zone::UTC;
  EXPECT_EQ(EntryJson(e),
            "{\n  \"code\": \"c\",\n  \"daemon\": \"d\",\n  \"pid\": 1,\n"
            "  \"started\": \"1970-01-01T00:00:01Z\"\n}");

  Registry reg(dir_.string());
  e.started = SystemTime{};
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(reg.Register(e).Ok());
  std::string text = ReadFile(dir_ / "c-d.json");
  // The current local time, to the nanosecond as far as needed.
  std::string year = Rfc3339(before, Zone::Local).substr(0, 4);
  EXPECT_NE(text.find("\"started\": \"" + year), std::string::npos) << text;
}

TEST_F(RegistryTest, DirectoryFailureIsReturnedUnchanged) {
  std::ofstream(dir_ / "file") << "x";
  Registry reg((dir_ / "file" / "reg").string());
  DaemonEntry e;
  e.code = "c";
  e.daemon = "d";
  EXPECT_EQ(reg.Register(e).Text(), "mkdir " + (dir_ / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace tamo::process
