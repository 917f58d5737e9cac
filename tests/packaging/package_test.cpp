// The Debian packages that CPack made of this build tree (the packaging_pack
// test packs them afresh before these run): their files and dependencies, and
// the program run from a scratch root they are unpacked into: --version, a
// headless start against the forge simulator and, with the desktop package,
// desktop mode off-screen.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "net/http_client.h"
#include "support/forge_sim/forge_sim.h"
#include "support/program/program.h"

namespace tamo {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Program;
using ::testing::StartsWith;
namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;  // stdout and stderr together
};

// Runs a shell command line; the words in it are ours (paths of the test's own
// folders), never outside input.
Ran sh(const std::string& cmd) {
  Ran r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The regular files of a package, as "mode path" ("-rw-r--r-- ./usr/bin/x").
std::set<std::string> files(const fs::path& deb) {
  std::set<std::string> out;
  std::istringstream lines(sh("dpkg-deb -c " + deb.string()).out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '-') continue;
    out.insert(line.substr(0, 10) + " " + line.substr(line.rfind(' ') + 1));
  }
  return out;
}

int httpStatus(const std::string& url) {
  net::HttpClient client({.timeout = 5s});
  net::ClientRequest req;
  req.url = url;
  auto r = client.Do(Context::Background(), req);
  return r ? r->status : 0;
}

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tamo-deb-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
    arch_ = trim(sh("dpkg --print-architecture").out);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static fs::path deb(const std::string& name) {
    return fs::path(TAMO_PACKS) / (name + "_0.1.0_" + arch_ + ".deb");
  }
  static std::string field(const fs::path& pkg, const std::string& name) {
    return trim(sh("dpkg-deb -f " + pkg.string() + " " + name).out);
  }
  static bool unpack(const fs::path& pkg) {
    return sh("dpkg-deb -x " + pkg.string() + " " + (dir_ / "root").string()).status == 0;
  }

  static inline fs::path dir_;
  static inline std::string arch_;
};

TEST_F(Packages, HeadlessPackageHoldsTheCommandAndServiceAndNoToolkit) {
  const fs::path pkg = deb("tamo-ide");
  ASSERT_TRUE(fs::exists(pkg));

  EXPECT_EQ(files(pkg), (std::set<std::string>{
                            "-rw------- ./etc/tamo-ide/tamo-ide.env",
                            "-rwxr-xr-x ./usr/bin/tamo-ide",
                            "-rw-r--r-- ./usr/lib/systemd/system/tamo-ide.service",
                            "-rw-r--r-- ./usr/lib/sysusers.d/tamo-ide.conf",
                            "-rw-r--r-- ./usr/share/man/man1/tamo-ide.1.gz",
                        }));
  EXPECT_EQ(field(pkg, "Package"), "tamo-ide");
  EXPECT_EQ(field(pkg, "Version"), "0.1.0");
  // Computed from the binary's libraries: the HTTP client and libsystemd are
  // there, the GUI toolkit is not.
  const std::string depends = field(pkg, "Depends");
  EXPECT_THAT(depends, HasSubstr("libcurl4"));
  EXPECT_THAT(depends, HasSubstr("libsystemd0"));
  EXPECT_THAT(depends, Not(HasSubstr("qt")));
  EXPECT_EQ(trim(sh("dpkg-deb -I " + pkg.string() + " conffiles").out),
            "/etc/tamo-ide/tamo-ide.env");

  ASSERT_TRUE(unpack(pkg));
  const fs::path unit = dir_ / "root/usr/lib/systemd/system/tamo-ide.service";
  const std::string unit_text = sh("cat " + unit.string()).out;
  for (const char* line : {"Type=notify", "ExecStart=/usr/bin/tamo-ide --headless", "User=tamo-ide",
                           "Restart=on-failure", "WatchdogSec=", "NoNewPrivileges=yes",
                           "ProtectSystem=strict", "ProtectHome=yes", "StateDirectory=tamo-ide",
                           "PrivateTmp=yes", "EnvironmentFile=-/etc/tamo-ide/tamo-ide.env"}) {
    EXPECT_THAT(unit_text, HasSubstr(std::string("\n") + line)) << line;
  }
  // The manual page is the help text.
  EXPECT_THAT(sh("zcat " + (dir_ / "root/usr/share/man/man1/tamo-ide.1.gz").string()).out,
              HasSubstr("TAMO_REPOS"));
}

TEST_F(Packages, UnpackedHeadlessBinaryRunsAgainstTheForgeSimulator) {
  ASSERT_TRUE(unpack(deb("tamo-ide")));
  const std::string bin = (dir_ / "root/usr/bin/tamo-ide").string();

  Ran version = sh(bin + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, StartsWith("tamo-ide 0.1.0\nrevision "));

  forgesim::ForgeSim sim;
  sim.AddRepo({.owner = "demo", .name = "app"});
  ASSERT_FALSE(sim.Start());
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  Program prog({bin, "--headless"}, {{"HOME", home.string()},
                                     {"PATH", "/usr/bin:/bin"},
                                     {"FORGE_URL", sim.URL()},
                                     {"TAMO_REPOS", "demo/app"},
                                     {"TAMO_API_URL", "http://127.0.0.1:1"}});
  ASSERT_TRUE(prog.WaitForOutput("Polling 1 repos every 60s", 20s)) << prog.Output();
  EXPECT_EQ(httpStatus("http://127.0.0.1:9878/health"), 200);
  // The first cycle reads the repository's issues from the simulator.
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& r : sim.Requests())
          if (r.path == "/api/v1/repos/demo/app/issues") return true;
        return false;
      },
      20s))
      << prog.Output();
  prog.Signal(SIGTERM);
  EXPECT_EQ(prog.Wait(30s), 0) << prog.Output();
  sim.Stop();
}

TEST_F(Packages, ServiceUnitPassesSystemdAnalyzeVerify) {
  if (sh("command -v systemd-analyze").status != 0) GTEST_SKIP() << "no systemd-analyze here";
  ASSERT_TRUE(unpack(deb("tamo-ide")));
  const fs::path root = dir_ / "root";
  // The units the service names (targets, slices) come from this machine.
  fs::create_directories(root / "lib/systemd");
  ASSERT_EQ(sh("cp -a /lib/systemd/system " + (root / "lib/systemd").string()).status, 0);
  // Warnings (an unknown setting, a value that does not parse) go to the
  // output and leave the status 0: both must be clean.
  Ran verify = sh("systemd-analyze verify --man=no --root=" + root.string() + " " +
                  (root / "usr/lib/systemd/system/tamo-ide.service").string());
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out, "");
}

#ifdef TAMO_HAVE_DESKTOP_PACKAGE
TEST_F(Packages, DesktopPackageHoldsTheModuleAndEntriesAndLoadsFromTheRoot) {
  const fs::path pkg = deb("tamo-ide-desktop");
  ASSERT_TRUE(fs::exists(pkg));
  EXPECT_EQ(files(pkg), (std::set<std::string>{
                            "-rw-r--r-- ./etc/xdg/autostart/tamo-ide.desktop",
                            "-rw-r--r-- ./usr/lib/tamo-ide/tamo-ide-desktop.so",
                            "-rw-r--r-- ./usr/share/applications/tamo-ide.desktop",
                            "-rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/tamo-ide.png",
                        }));
  const std::string depends = field(pkg, "Depends");
  EXPECT_THAT(depends, HasSubstr("tamo-ide (= 0.1.0)"));
  EXPECT_THAT(depends, HasSubstr("libqt6webenginecore6"));
  if (sh("command -v desktop-file-validate").status == 0) {
    ASSERT_TRUE(unpack(pkg));
    for (const char* entry :
         {"usr/share/applications/tamo-ide.desktop", "etc/xdg/autostart/tamo-ide.desktop"}) {
      Ran v = sh("desktop-file-validate " + (dir_ / "root" / entry).string());
      EXPECT_EQ(v.status, 0) << entry << ": " << v.out;
    }
  }

  // Both packages in one root: the command finds its module relative to itself.
  ASSERT_TRUE(unpack(deb("tamo-ide")));
  ASSERT_TRUE(unpack(pkg));
  const fs::path home = dir_ / "desktop-home";
  fs::create_directories(home);
  // Desktop mode is chosen by a display variable, and the off-screen platform
  // draws without one. It is WAYLAND_DISPLAY, which the off-screen platform
  // never connects to: with DISPLAY it would open that X server for its GL
  // integration, and whatever server holds that name on the machine would
  // decide whether the run lives.
  Program prog({(dir_ / "root/usr/bin/tamo-ide").string()},
               {{"HOME", home.string()},
                {"PATH", "/usr/bin:/bin"},
                {"WAYLAND_DISPLAY", "tamo-package-test"},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
                {"TAMO_API_URL", "http://127.0.0.1:1"}});
  EXPECT_TRUE(prog.WaitForOutput("MCP HTTP server listening", 30s)) << prog.Output();
  EXPECT_THAT(prog.Output(), Not(HasSubstr("Desktop mode is not available")));
}
#endif

}  // namespace
}  // namespace tamo
