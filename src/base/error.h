#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamo {

class Error;

// One link of an error chain. Concrete kinds (plain text, wrapped, joined,
// system errors, log::Err, ...) derive from it.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Text() const = 0;
  // The causes this link wraps: none, one (the usual case) or several (joined).
  virtual std::vector<Error> Causes() const;
  // Whether this link counts as `target` for Is() beyond identity (e.g. an errno
  // error matching the "does not exist" sentinel).
  virtual bool Matches(const ErrorImpl& target) const;
};

// An error value: empty means success. Cheap to copy (shared, immutable).
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool Ok() const { return impl_ == nullptr; }
  // The error's text; empty for success.
  std::string Text() const { return impl_ ? impl_->Text() : std::string(); }
  // The single cause, or success when there is none or several.
  Error Unwrap() const;
  std::vector<Error> Causes() const;
  const ErrorImpl* Impl() const { return impl_.get(); }

  // Walks the chain (this link first, depth first) for the first link of kind T.
  template <class T>
  const T* As() const;

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with the given text.
Error NewError(std::string text);
// "prefix" + cause's text, keeping the cause reachable (Go's fmt.Errorf("...: %w")).
// With a success cause the result is a plain error with the prefix as its text.
Error Wrap(std::string prefix, Error cause);
// Joins errors (success values are skipped): text is their texts, one per line.
// Success when all are successes.
Error Join(std::vector<Error> errs);
// An error from an errno value. Text: "<op> <path>: <message>" as Go's path
// errors read ("open /x: no such file or directory"), "<op>: <message>" without a
// path, or just the message when op is empty.
Error FromErrno(int errnum, std::string_view op = {}, std::string_view path = {});
// The lower-case message of an errno value ("permission denied").
std::string ErrnoText(int errnum);

// True when `err` or any link of its chain is `target` (same identity) or matches it.
bool Is(const Error& err, const Error& target);
// The errno carried by the first system error in the chain, or 0.
int ErrnoOf(const Error& err);

// Sentinels for Is().
const Error& ErrNotExist();    // matches ENOENT system errors
const Error& ErrPermission();  // matches EACCES / EPERM system errors
const Error& ErrExist();       // matches EEXIST system errors

// A system error link; public so that callers can As<SysError>() it.
class SysError : public ErrorImpl {
 public:
  SysError(int errnum, std::string op, std::string path)
      : errnum_(errnum), op_(std::move(op)), path_(std::move(path)) {}
  std::string Text() const override;
  bool Matches(const ErrorImpl& target) const override;
  int Errno() const { return errnum_; }
  const std::string& Path() const { return path_; }

 private:
  int errnum_;
  std::string op_;
  std::string path_;
};

namespace detail {
bool WalkChain(const Error& err, bool (*visit)(const ErrorImpl&, void*), void* state);
}

template <class T>
const T* Error::As() const {
  struct State {
    const T* found = nullptr;
  } state;
  detail::WalkChain(
      *this,
      [](const ErrorImpl& link, void* s) {
        if (auto* t = dynamic_cast<const T*>(&link)) {
          static_cast<State*>(s)->found = t;
          return true;
        }
        return false;
      },
      &state);
  return state.found;
}

}  // namespace tamo
