#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tamo {

std::vector<Error> ErrorImpl::Causes() const { return {}; }
bool ErrorImpl::Matches(const ErrorImpl&) const { return false; }

Error Error::Unwrap() const {
  if (!impl_) return {};
  auto causes = impl_->Causes();
  return causes.size() == 1 ? causes.front() : Error();
}

std::vector<Error> Error::Causes() const { return impl_ ? impl_->Causes() : std::vector<Error>{}; }

namespace {

class TextError : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError : public ErrorImpl {
 public:
  WrapError(std::string prefix, Error cause)
      : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string Text() const override { return prefix_ + cause_.Text(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string prefix_;
  Error cause_;
};

class JoinError : public ErrorImpl {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Text();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Sentinels carry no errno of their own; system errors match them by class.
class SentinelError : public TextError {
 public:
  SentinelError(std::string text, std::vector<int> errnos)
      : TextError(std::move(text)), errnos_(std::move(errnos)) {}
  bool Covers(int e) const {
    for (int x : errnos_)
      if (x == e) return true;
    return false;
  }

 private:
  std::vector<int> errnos_;
};

bool Walk(const Error& err, bool (*visit)(const ErrorImpl&, void*), void* state, int depth) {
  if (!err || depth > 10000) return false;
  if (visit(*err.Impl(), state)) return true;
  for (const auto& c : err.Causes())
    if (Walk(c, visit, state, depth + 1)) return true;
  return false;
}

}  // namespace

namespace detail {
bool WalkChain(const Error& err, bool (*visit)(const ErrorImpl&, void*), void* state) {
  return Walk(err, visit, state, 0);
}
}  // namespace detail

Error NewError(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Wrap(std::string prefix, Error cause) {
  if (!cause) return NewError(std::move(prefix));
  return Error(std::make_shared<WrapError>(std::move(prefix), std::move(cause)));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return {};
  return Error(std::make_shared<JoinError>(std::move(kept)));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string s = msg ? msg : "unknown error";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string SysError::Text() const {
  std::string out;
  if (!op_.empty()) {
    out = op_;
    if (!path_.empty()) out += " " + path_;
    out += ": ";
  }
  return out + ErrnoText(errnum_);
}

bool SysError::Matches(const ErrorImpl& target) const {
  auto* s = dynamic_cast<const SentinelError*>(&target);
  return s && s->Covers(errnum_);
}

Error FromErrno(int errnum, std::string_view op, std::string_view path) {
  return Error(std::make_shared<SysError>(errnum, std::string(op), std::string(path)));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  struct State {
    const ErrorImpl* target;
  } st{target.Impl()};
  return detail::WalkChain(
      err,
      [](const ErrorImpl& link, void* s) {
        auto* t = static_cast<State*>(s)->target;
        return &link == t || link.Matches(*t);
      },
      &st);
}

int ErrnoOf(const Error& err) {
  const SysError* s = err.As<SysError>();
  return s ? s->Errno() : 0;
}

const Error& ErrNotExist() {
  static const Error e(
      std::make_shared<SentinelError>("file does not exist", std::vector<int>{ENOENT}));
  return e;
}
const Error& ErrPermission() {
  static const Error e(
      std::make_shared<SentinelError>("permission denied", std::vector<int>{EACCES, EPERM}));
  return e;
}
const Error& ErrExist() {
  static const Error e(
      std::make_shared<SentinelError>("file already exists", std::vector<int>{EEXIST}));
  return e;
}

}  // namespace tamo
