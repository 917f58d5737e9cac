#include "support/sshd/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "system/command.h"
#include "system/user.h"

namespace tamo::testing {
namespace {

namespace fs = std::filesystem;

Error writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return NewError("write " + path + " failed");
  ::chmod(path.c_str(), mode);
  return {};
}

// A port that was free a moment ago (the server may still lose a race for it).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Error run(std::vector<std::string> argv) {
  system::Command cmd{argv[0], {argv.begin() + 1, argv.end()}, std::nullopt};
  auto r = system::RunCommand(Context::Background(), cmd);
  if (r.err) return Wrap(argv[0] + " failed: " + r.output + ": ", r.err);
  return {};
}

// Arguments recorded by the wrapper: the count, then each argument, all
// NUL-terminated, one record per call.
std::vector<std::vector<std::string>> parseCalls(const std::string& raw) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = raw.find('\0', i);
    if (j == std::string::npos) break;
    fields.push_back(raw.substr(i, j - i));
    i = j + 1;
  }
  std::vector<std::vector<std::string>> calls;
  for (size_t k = 0; k < fields.size();) {
    size_t n = std::stoul(fields[k++]);
    std::vector<std::string> call;
    for (size_t m = 0; m < n && k < fields.size(); ++m) call.push_back(fields[k++]);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

Result<std::unique_ptr<Sshd>> Sshd::Start() {
  const std::string sshd = "/usr/sbin/sshd";
  if (::access(sshd.c_str(), X_OK) != 0) return Fail(NewError(sshd + " is not installed"));
  auto realSsh = system::LookPath("ssh");
  if (!realSsh) return Fail(Wrap("no ssh client: ", realSsh.error()));
  auto keygen = system::LookPath("ssh-keygen");
  if (!keygen) return Fail(Wrap("no ssh-keygen: ", keygen.error()));
  auto user = system::LoginName();
  if (!user) return Fail(Wrap("no login name: ", user.error()));
  if (::geteuid() == 0) {
    // As root the server insists on its privilege-separation directory, which
    // the package's service unit would otherwise create.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    ::chmod("/run/sshd", 0755);
  }

  std::unique_ptr<Sshd> s(new Sshd());
  char tmpl[] = "/tmp/tamo-sshd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(FromErrno(errno, "mkdtemp"));
  s->dir_ = tmpl;
  const std::string d = s->dir_;
  fs::create_directories(d + "/bin");
  fs::create_directories(d + "/remote");

  for (const char* key : {"host_key", "user_key"}) {
    if (Error e = run(
            {*keygen, "-q", "-t", "ed25519", "-N", "", "-C", "tamo-test", "-f", d + "/" + key})) {
      return Fail(e);
    }
  }
  fs::copy_file(d + "/user_key.pub", d + "/authorized_keys");
  std::string hostPub = ReadFile(d + "/host_key.pub");
  hostPub = hostPub.substr(0, hostPub.find(' ', hostPub.find(' ') + 1));
  if (Error e = writeFile(d + "/known_hosts", std::string(kHost) + " " + hostPub + "\n", 0644)) {
    return Fail(e);
  }

  s->old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = freePort();
    const int down = freePort();
    std::string client;
    auto host = [&](const char* alias, int port, const char* keyAlias) {
      client += std::string("Host ") + alias + "\n  HostName 127.0.0.1\n  Port " +
                std::to_string(port) + "\n  User " + *user + "\n  IdentityFile " + d +
                "/user_key\n  IdentitiesOnly yes\n  HostKeyAlias " + keyAlias +
                "\n  UserKnownHostsFile " + d +
                "/known_hosts\n  GlobalKnownHostsFile /dev/null\n  UpdateHostKeys no\n"
                "  LogLevel ERROR\n";
    };
    host(kHost, s->port_, kHost);
    host(kDownHost, down, kHost);
    host(kUnknownKeyHost, s->port_, kUnknownKeyHost);
    if (Error e = writeFile(d + "/ssh_config", client, 0644)) return Fail(e);
    const std::string server = "Port " + std::to_string(s->port_) +
                               "\nListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nPidFile " +
                               d + "/sshd.pid\nAuthorizedKeysFile " + d +
                               "/authorized_keys\nStrictModes no\nUsePAM no\n"
                               "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                               "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n"
                               "AllowUsers " +
                               *user + "\nLogLevel VERBOSE\n";
    if (Error e = writeFile(d + "/sshd_config", server, 0644)) return Fail(e);
    const std::string wrapper = "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >> '" + d +
                                "/calls'\n{ env; printf '\\0'; } >> '" + d + "/envs'\nexec '" +
                                *realSsh + "' -F '" + d + "/ssh_config' \"$@\"\n";
    if (Error e = writeFile(d + "/bin/ssh", wrapper, 0755)) return Fail(e);

    Error e = s->launch();
    if (!e) {
      ::setenv("PATH", (d + "/bin:" + s->old_path_).c_str(), 1);
      return s;
    }
    if (s->ServerLog().find("Address already in use") == std::string::npos) return Fail(e);
  }
  return Fail(NewError("sshd could not bind a free port: " + s->ServerLog()));
}

Error Sshd::launch() {
  const std::string log = dir_ + "/sshd.log";
  const std::string config = dir_ + "/sshd_config";
  std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return FromErrno(errno, "fork");
  if (pid == 0) {
    // Only async-signal-safe calls here: the test process may have threads.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::setsid();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return NewError("sshd exited at start: " + ServerLog());
    }
    if (accepts(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return NewError("sshd did not start listening within 10 s: " + ServerLog());
}

Sshd::~Sshd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::vector<std::string>> Sshd::Calls() const {
  return parseCalls(ReadFile(dir_ + "/calls"));
}

void Sshd::ClearCalls() const {
  ::truncate((dir_ + "/calls").c_str(), 0);
  ::truncate((dir_ + "/envs").c_str(), 0);
}

std::vector<std::string> Sshd::Environments() const {
  std::vector<std::string> out;
  const std::string raw = ReadFile(dir_ + "/envs");
  for (size_t i = 0; i < raw.size();) {
    size_t j = raw.find('\0', i);
    if (j == std::string::npos) break;
    out.push_back(raw.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string Sshd::ServerLog() const { return ReadFile(dir_ + "/sshd.log"); }

}  // namespace tamo::testing
