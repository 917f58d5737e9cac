#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tamo::log {

// The operation error: which operation failed (module.Function or
// module.Type.Method), what failed in words, the cause and an optional code.
// It is one link of a tamo::Error chain; reach it with err.As<log::Err>().
class Err : public tamo::ErrorImpl {
 public:
  Err(std::string op, std::string msg, tamo::Error cause, std::string code = {})
      : op(std::move(op)), msg(std::move(msg)), cause(std::move(cause)), code(std::move(code)) {}

  // "op: msg [code]: cause", leaving out the parts that are empty.
  std::string Text() const override;
  std::vector<tamo::Error> Causes() const override;

  std::string op;     // may be empty
  std::string msg;    // may be empty
  tamo::Error cause;  // may be success (no cause)
  std::string code;   // empty in everything this system builds
};

// A new operation error with an empty code; always an error, also without a cause.
tamo::Error E(std::string op, std::string msg, tamo::Error cause = {});

// The first operation error in the chain of `err` (itself first), or null.
const Err* As(const tamo::Error& err);
// Go-style form: sets `target` to the first operation error and says whether one was found.
bool As(const tamo::Error& err, const Err*& target);

// The operation of the first operation error in the chain (even when that one is
// empty), or the empty string.
std::string Op(const tamo::Error& err);

// The non-empty operations of the operation errors along the single-cause chain,
// outermost first.
std::vector<std::string> AllOps(const tamo::Error& err);

// AllOps joined with " -> ", or the empty string.
std::string FormatStackTrace(const tamo::Error& err);

}  // namespace tamo::log
