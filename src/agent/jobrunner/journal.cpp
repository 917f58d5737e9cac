#include "agent/jobrunner/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tamo::jobrunner {
namespace {

// The absolute, cleaned form of `path`, relative to the working directory.
Result<std::string> absPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return paths::Clean(path);
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return Fail(FromErrno(errno, "getwd"));
  return paths::Clean(std::string(buf.data()) + "/" + path);
}

// Creates `dir` and its missing parents with mode 0755 (less the umask).
Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FromErrno(ENOTDIR, "mkdir", dir);
  }
  if (auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Another process may have created it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FromErrno(err, "mkdir", dir);
  }
  return {};
}

// Unicode white space as the strings library counts it.
bool allSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(s, i, n);
    i += n;
    bool space = r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
                 (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
                 r == 0x205F || r == 0x3000;
    if (!space) return false;
  }
  return true;
}

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<std::string> sanitizePathComponent(std::string_view value) {
  const std::string quoted = Quote(value);
  if (value.empty() || allSpace(value)) {
    return Fail(NewError("journal.sanitizePathComponent: invalid path component: " + quoted));
  }
  if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos) {
    return Fail(NewError(
        "journal.sanitizePathComponent: path component contains directory separator: " + quoted));
  }
  std::string cleaned = paths::Clean(value);
  if (cleaned == "." || cleaned == "..") {
    return Fail(NewError("journal.sanitizePathComponent: invalid path component: " + quoted));
  }
  bool ok = alnum(cleaned.front());
  for (char c : cleaned) ok = ok && (alnum(c) || c == '.' || c == '_' || c == '-');
  if (!ok) {
    return Fail(NewError(
        "journal.sanitizePathComponent: path component contains invalid characters: " + quoted));
  }
  return cleaned;
}

std::string journalLine(const PipelineSignal& signal, const ActionResult& result) {
  json::Object signals;
  signals["pr_state"] = signal.PRState;
  signals["is_draft"] = signal.IsDraft;
  signals["check_status"] = signal.CheckStatus;
  signals["mergeable"] = signal.Mergeable;
  signals["threads_total"] = signal.ThreadsTotal;
  signals["threads_resolved"] = signal.ThreadsResolved;

  json::Object res;
  res["success"] = result.Success;
  if (!result.Error.empty()) res["error"] = result.Error;
  res["duration_ms"] = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(result.Duration).count());

  json::Object entry;
  entry["ts"] = Rfc3339(result.Timestamp, Zone::UTC);
  entry["epic"] = signal.EpicNumber;
  entry["child"] = signal.ChildNumber;
  entry["pr"] = signal.PRNumber;
  entry["repo"] = signal.RepoOwner + "/" + signal.RepoName;
  entry["action"] = result.Action;
  entry["signals"] = std::move(signals);
  entry["result"] = std::move(res);
  entry["cycle"] = result.Cycle;
  return json::Write(entry) + "\n";
}

Result<std::unique_ptr<Journal>> Journal::NewJournal(std::string baseDir) {
  if (baseDir.empty()) return Fail(NewError("journal.NewJournal: base directory is required"));
  return std::unique_ptr<Journal>(new Journal(std::move(baseDir)));
}

Error Journal::Append(const PipelineSignal* signal, const ActionResult* result) {
  if (signal == nullptr) return NewError("journal.Append: signal is required");
  if (result == nullptr) return NewError("journal.Append: result is required");
  const std::string line = journalLine(*signal, *result);

  auto owner = sanitizePathComponent(signal->RepoOwner);
  if (!owner) return Wrap("journal.Append: invalid repo owner: ", owner.error());
  auto repo = sanitizePathComponent(signal->RepoName);
  if (!repo) return Wrap("journal.Append: invalid repo name: ", repo.error());

  const std::string dir = base_dir_ + "/" + *owner + "/" + *repo;
  const std::string file = UtcDate(result->Timestamp) + ".jsonl";

  auto absBase = absPath(base_dir_);
  if (!absBase) return Wrap("journal.Append: resolve base directory: ", absBase.error());
  auto absDir = absPath(dir);
  if (!absDir) return Wrap("journal.Append: resolve journal directory: ", absDir.error());
  // A base of "/" already ends in the separator.
  const std::string prefix = *absBase == "/" ? "/" : *absBase + "/";
  if (!StartsWith(*absDir, prefix)) {
    return NewError("journal.Append: path " + Quote(*absDir) + " escapes base directory " +
                    Quote(*absBase));
  }

  Line entry{*absDir, *absDir + "/" + file, line};
  std::lock_guard lock(mu_);
  Error e = flushLocked();
  if (!e) e = writeLine(entry);
  if (e) {
    unwritten_.push_back(std::move(entry));
    err_ = e;
  }
  return e;
}

Error Journal::writeLine(const Line& line) {
  if (Error e = mkdirAll(line.dir)) return Wrap("journal.Append: create directory: ", e);
  int fd = ::open(line.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Wrap("journal.Append: open file: ", FromErrno(errno, "open", line.path));
  // Writes are serialised here, so the length now is where this line starts.
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  Error werr;
  size_t done = 0;
  while (done < line.text.size()) {
    ssize_t n = ::write(fd, line.text.data() + done, line.text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = FromErrno(errno, "write", line.path);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A full disk can take part of the line; cut it off again, or the next line
  // would continue it.
  if (werr && done > 0 && sized) (void)!::ftruncate(fd, st.st_size);
  ::close(fd);
  return werr;
}

Error Journal::flushLocked() {
  while (!unwritten_.empty()) {
    if (Error e = writeLine(unwritten_.front())) {
      err_ = e;
      return e;
    }
    unwritten_.erase(unwritten_.begin());
  }
  err_ = Error();
  return {};
}

Error Journal::Retry() {
  std::lock_guard lock(mu_);
  return flushLocked();
}

Error Journal::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> Journal::Unwritten() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : unwritten_) out.push_back(l.text);
  return out;
}

}  // namespace tamo::jobrunner
