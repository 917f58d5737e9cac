#include "io/local/medium.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "base/time_format.h"
#include "base/paths.h"

namespace tamo::io::local {

namespace {

constexpr int kMaxLinks = 255;

FileInfo infoFrom(const struct stat& st, std::string name) {
  FileInfo info;
  info.name = std::move(name);
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode);
  info.mod_time = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.is_dir = S_ISDIR(st.st_mode);
  return info;
}

// An open file descriptor handed to the caller as a stream.
class FdStream final : public io::File, public io::WriteCloser {
 public:
  FdStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdStream() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return Fail(closed("read"));
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Fail(FromErrno(errno, "read", path_));
    }
  }

  Error Write(std::string_view data) override {
    if (fd_ < 0) return closed("write");
    while (!data.empty()) {
      ssize_t r = ::write(fd_, data.data(), data.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno, "write", path_);
      }
      data.remove_prefix(static_cast<size_t>(r));
    }
    return {};
  }

  Error Close() override {
    if (fd_ < 0) return closed("close");
    int r = ::close(fd_);
    fd_ = -1;
    if (r != 0 && errno != EINTR) return FromErrno(errno, "close", path_);
    return {};
  }

  Result<FileInfo> Stat() const override {
    if (fd_ < 0) return Fail(closed("stat"));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(FromErrno(errno, "stat", path_));
    return infoFrom(st, paths::Base(path_));
  }

 private:
  Error closed(std::string_view op) const {
    return NewError(fmt::format("{} {}: file already closed", op, path_));
  }
  int fd_;
  std::string path_;
};

Result<std::unique_ptr<FdStream>> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(FromErrno(errno, "open", path));
  return std::make_unique<FdStream>(fd, path);
}

// Go's os.MkdirAll: an existing directory is success, an existing non-directory
// is ENOTDIR, missing parents are created first.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FromErrno(ENOTDIR, "mkdir", path);
  }
  std::string parent = paths::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FromErrno(err, "mkdir", path);
  }
  return {};
}

Error writeFile(const std::string& path, std::string_view content) {
  if (Error e = mkdirAll(paths::Dir(path), 0755)) return e;
  auto f = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f) return f.error();
  if (Error e = (*f)->Write(content)) return e;
  return (*f)->Close();
}

Result<std::string> readFile(const std::string& path) {
  auto f = openFile(path, O_RDONLY, 0);
  if (!f) return Fail(f.error());
  auto content = ReadAll(**f);
  if (!content) return content;
  if (Error e = (*f)->Close()) return Fail(e);
  return content;
}

Result<std::string> realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return Fail(FromErrno(errno, "lstat", p));
  std::string s(r);
  std::free(r);
  return s;
}

// Resolves the links of an absolute path whose tail may not exist: the existing
// part is resolved physically, the missing rest is appended as it stands. Used to
// see where a dangling link would lead a file creation.
Result<std::string> resolveAllowMissing(const std::string& p, int& links) {
  const auto comps = paths::Components(p);
  std::string cur = "/";
  for (size_t i = 0; i < comps.size(); ++i) {
    const std::string& c = comps[i];
    if (c == ".") continue;
    if (c == "..") {
      cur = paths::Dir(cur);
      continue;
    }
    std::string next = paths::Join(cur, c);
    auto rest = [&](std::string base) {
      for (size_t j = i + 1; j < comps.size(); ++j) base += "/" + comps[j];
      return base;
    };
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(FromErrno(errno, "lstat", next));
      return paths::Clean(rest(next));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Fail(FromErrno(ELOOP, "lstat", next));
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return Fail(FromErrno(errno, "readlink", next));
      target.resize(static_cast<size_t>(n));
      return resolveAllowMissing(rest(target.starts_with('/') ? target : cur + "/" + target),
                                 links);
    }
    cur = std::move(next);
  }
  return cur;
}

// The user the process runs as, not the terminal session's login (getlogin),
// which names someone else under sudo or su.
std::string loginName() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> scratch(16384);
  if (::getpwuid_r(::getuid(), &pw, scratch.data(), scratch.size(), &found) == 0 && found &&
      found->pw_name && found->pw_name[0] != '\0')
    return found->pw_name;
  if (const char* user = std::getenv("USER"); user && *user) return user;
  return "unknown";
}

void writeSecurityLine(const std::string& root, std::string_view p, const std::string& attempted) {
  std::string line = fmt::format(
      "[{}] SECURITY sandbox escape detected root={} path={} attempted={} user={}\n",
      Rfc3339(std::chrono::system_clock::now(), Zone::Local), root, p, attempted, loginName());
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

Error protectedPath(const std::string& full) {
  const char* home = std::getenv("HOME");
  if (full == "/" || (home && *home && full == home))
    return NewError("refusing to delete protected path: " + full);
  return {};
}

}  // namespace

std::string Medium::path(std::string_view p) const {
  if (p.empty()) return root_;
  if (p.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return paths::Join(ec ? std::string() : cwd.string(), p);
  }
  return paths::Clean("/" + std::string(p));
}

Result<std::string> Medium::validatePath(std::string_view p) const {
  if (root_ == "/") return path(p);
  std::string current = root_;
  for (const auto& comp : paths::Components(paths::Clean("/" + std::string(p)))) {
    std::string next = paths::Join(current, comp);
    auto resolved = realPath(next);
    if (!resolved) {
      if (ErrnoOf(resolved.error()) != ENOENT) return Fail(resolved.error());
      // A link whose target does not exist yet would still lead a file creation
      // wherever it points, so it is followed and checked like any other link.
      struct stat st;
      if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        current = std::move(next);
        continue;
      }
      int links = 0;
      resolved = resolveAllowMissing(next, links);
      if (!resolved) return Fail(resolved.error());
    }
    // Only "..", or a path starting with "../", leaves the root; a name that merely
    // begins with two dots (such as "..cache") is inside it.
    std::string rel = paths::Rel(root_, *resolved);
    if (rel == ".." || StartsWith(rel, "../")) {
      writeSecurityLine(root_, p, *resolved);
      return Fail(FromErrno(EACCES));
    }
    current = std::move(*resolved);
  }
  return current;
}

Result<std::string> Medium::Read(std::string_view p) {
  auto full = validatePath(p);
  if (!full) return Fail(full.error());
  return readFile(*full);
}

Result<std::string> Medium::FileGet(std::string_view p) { return Read(p); }

Error Medium::Write(std::string_view p, std::string_view content) {
  auto full = validatePath(p);
  if (!full) return full.error();
  return writeFile(*full, content);
}

Error Medium::FileSet(std::string_view p, std::string_view content) { return Write(p, content); }

Error Medium::EnsureDir(std::string_view p) {
  auto full = validatePath(p);
  if (!full) return full.error();
  return mkdirAll(*full, 0755);
}

bool Medium::IsDir(std::string_view p) {
  if (p.empty()) return false;
  auto full = validatePath(p);
  struct stat st;
  return full && ::stat(full->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Medium::IsFile(std::string_view p) {
  if (p.empty()) return false;
  auto full = validatePath(p);
  struct stat st;
  return full && ::stat(full->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Medium::Exists(std::string_view p) {
  auto full = validatePath(p);
  struct stat st;
  return full && ::stat(full->c_str(), &st) == 0;
}

Result<std::vector<DirEntry>> Medium::List(std::string_view p) {
  auto full = validatePath(p);
  if (!full) return Fail(full.error());
  DIR* dir = ::opendir(full->c_str());
  if (!dir) return Fail(FromErrno(errno, "open", *full));
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    struct stat st;
    if (::lstat((*full + "/" + name).c_str(), &st) == 0) {
      e.info = infoFrom(st, name);
      e.type = static_cast<uint32_t>(st.st_mode & S_IFMT);
      e.is_dir = S_ISDIR(st.st_mode);
    } else {
      e.info.name = name;  // removed since it was listed
    }
    entries.push_back(std::move(e));
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(FromErrno(err, "readdirent", *full));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<FileInfo> Medium::Stat(std::string_view p) {
  auto full = validatePath(p);
  if (!full) return Fail(full.error());
  struct stat st;
  if (::stat(full->c_str(), &st) != 0) return Fail(FromErrno(errno, "stat", *full));
  return infoFrom(st, paths::Base(*full));
}

Result<std::unique_ptr<File>> Medium::Open(std::string_view p) {
  auto full = validatePath(p);
  if (!full) return Fail(full.error());
  auto f = openFile(*full, O_RDONLY, 0);
  if (!f) return Fail(f.error());
  return std::unique_ptr<File>(std::move(*f));
}

Result<std::unique_ptr<ReadCloser>> Medium::ReadStream(std::string_view p) {
  auto f = Open(p);
  if (!f) return Fail(f.error());
  return std::unique_ptr<ReadCloser>(std::move(*f));
}

Result<std::unique_ptr<WriteCloser>> Medium::Create(std::string_view p) {
  auto full = validatePath(p);
  if (!full) return Fail(full.error());
  if (Error e = mkdirAll(paths::Dir(*full), 0755)) return Fail(e);
  auto f = openFile(*full, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f) return Fail(f.error());
  return std::unique_ptr<WriteCloser>(std::move(*f));
}

Result<std::unique_ptr<WriteCloser>> Medium::WriteStream(std::string_view p) { return Create(p); }

Result<std::unique_ptr<WriteCloser>> Medium::Append(std::string_view p) {
  auto full = validatePath(p);
  if (!full) return Fail(full.error());
  if (Error e = mkdirAll(paths::Dir(*full), 0755)) return Fail(e);
  auto f = openFile(*full, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!f) return Fail(f.error());
  return std::unique_ptr<WriteCloser>(std::move(*f));
}

Error Medium::Delete(std::string_view p) {
  auto full = validatePath(p);
  if (!full) return full.error();
  if (Error e = protectedPath(*full)) return e;
  if (::unlink(full->c_str()) == 0) return {};
  int unlinkErr = errno;
  if (::rmdir(full->c_str()) == 0) return {};
  int rmdirErr = errno;
  // rmdir of a file says ENOTDIR, so then the unlink error is the real one.
  return FromErrno(rmdirErr != ENOTDIR ? rmdirErr : unlinkErr, "remove", *full);
}

Error Medium::DeleteAll(std::string_view p) {
  auto full = validatePath(p);
  if (!full) return full.error();
  if (Error e = protectedPath(*full)) return e;
  std::error_code ec;
  std::filesystem::remove_all(*full, ec);
  if (ec && ec.value() != ENOENT) return FromErrno(ec.value(), "unlinkat", *full);
  return {};
}

Error Medium::Rename(std::string_view old_path, std::string_view new_path) {
  auto from = validatePath(old_path);
  if (!from) return from.error();
  auto to = validatePath(new_path);
  if (!to) return to.error();
  if (::rename(from->c_str(), to->c_str()) != 0)
    return FromErrno(errno, "rename", *from + " " + *to);
  return {};
}

Result<std::shared_ptr<Medium>> New(std::string_view root) {
  std::string abs;
  if (!root.empty() && root.front() == '/') {
    abs = paths::Clean(root);
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(FromErrno(ec.value(), "getwd"));
    abs = paths::Join(cwd.string(), root);
  }
  auto resolved = realPath(abs);
  return std::make_shared<Medium>(resolved ? *resolved : abs);
}

}  // namespace tamo::io::local
