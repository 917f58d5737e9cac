#include "log/errors.h"

namespace tamo::log {

std::string Err::Text() const {
  std::string out;
  if (!op.empty()) {
    out = op;
    out += ": ";
  }
  out += msg;
  if (!code.empty()) {
    out += " [";
    out += code;
    out += "]";
  }
  if (cause) {
    out += ": ";
    out += cause.Text();
  }
  return out;
}

std::vector<tamo::Error> Err::Causes() const {
  if (!cause) return {};
  return {cause};
}

tamo::Error E(std::string op, std::string msg, tamo::Error cause) {
  return tamo::Error(std::make_shared<Err>(std::move(op), std::move(msg), std::move(cause)));
}

const Err* As(const tamo::Error& err) { return err ? err.As<Err>() : nullptr; }

bool As(const tamo::Error& err, const Err*& target) {
  target = As(err);
  return target != nullptr;
}

std::string Op(const tamo::Error& err) {
  const Err* e = As(err);
  return e ? e->op : std::string();
}

std::vector<std::string> AllOps(const tamo::Error& err) {
  std::vector<std::string> ops;
  for (tamo::Error link = err; link; link = link.Unwrap()) {
    auto* e = dynamic_cast<const Err*>(link.Impl());
    if (e && !e->op.empty()) ops.push_back(e->op);
  }
  return ops;
}

std::string FormatStackTrace(const tamo::Error& err) {
  std::string out;
  for (const auto& op : AllOps(err)) {
    if (!out.empty()) out += " -> ";
    out += op;
  }
  return out;
}

}  // namespace tamo::log
