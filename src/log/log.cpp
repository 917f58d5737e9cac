#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/quote.h"
#include "base/time_format.h"
#include "log/errors.h"

namespace tamo::log {

namespace {

std::string identity(std::string_view s) { return std::string(s); }

std::mutex& factoryMutex() {
  static std::mutex mu;
  return mu;
}

RotationWriterFactory& factory() {
  static RotationWriterFactory f;
  return f;
}

bool hasStringKey(const Pairs& pairs, std::string_view key) {
  for (size_t j = 0; j < pairs.size(); j += 2) {
    if (pairs[j].IsString() && pairs[j].Str() == key) return true;
  }
  return false;
}

}  // namespace

Writer StderrWriter() {
  return [](std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    // Normally one call; a short write or a signal only continues the same line.
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

Logger::Logger(Options opts)
    : StyleTimestamp(identity),
      StyleDebug(identity),
      StyleInfo(identity),
      StyleWarn(identity),
      StyleError(identity),
      StyleSecurity(identity),
      level_(opts.level),
      output_(opts.output ? std::move(opts.output) : StderrWriter()),
      redact_keys_(std::move(opts.redact_keys)) {}

bool Logger::Enabled(log::Level level) const {
  std::shared_lock lock(mu_);
  return static_cast<int>(level) <= static_cast<int>(level_);
}

void Logger::Log(log::Level level, std::string_view msg, const Pairs& pairs) {
  if (!Enabled(level)) return;
  write(tagFor(level), msg, pairs);
}

void Logger::Security(std::string_view msg, const Pairs& pairs) {
  if (!Enabled(log::Level::kError)) return;
  write(StyleSecurity("[SEC]"), msg, pairs);
}

std::string Logger::tagFor(log::Level level) const {
  switch (level) {
    case log::Level::kDebug:
      return StyleDebug("[DBG]");
    case log::Level::kInfo:
      return StyleInfo("[INF]");
    case log::Level::kWarn:
      return StyleWarn("[WRN]");
    default:
      return StyleError("[ERR]");
  }
}

void Logger::write(const std::string& tag, std::string_view msg, Pairs pairs) const {
  Writer out;
  std::vector<std::string> redact;
  StyleFunc style_ts;
  {
    std::shared_lock lock(mu_);
    out = output_;
    redact = redact_keys_;
    style_ts = StyleTimestamp;
  }
  std::string ts = style_ts(ClockTime(std::chrono::system_clock::now()));

  // Only the caller's own pairs are examined; the ones appended here are not.
  const size_t given = pairs.size();
  for (size_t i = 0; i + 1 < given; i += 2) {
    const Any& value = pairs[i + 1];
    if (!value.IsError()) continue;
    tamo::Error err = value.Err();
    std::string op = Op(err);
    if (!op.empty() && !hasStringKey(pairs, "op")) {
      pairs.emplace_back("op");
      pairs.emplace_back(std::move(op));
    }
    std::string trace = FormatStackTrace(err);
    if (!trace.empty() && !hasStringKey(pairs, "stack")) {
      pairs.emplace_back("stack");
      pairs.emplace_back(std::move(trace));
    }
  }

  std::string line;
  line.reserve(ts.size() + tag.size() + msg.size() + 16 * pairs.size() + 3);
  line += ts;
  line += ' ';
  line += tag;
  line += ' ';
  line += msg;
  if (!pairs.empty()) line += ' ';
  for (size_t i = 0; i < pairs.size(); i += 2) {
    if (i > 0) line += ' ';
    std::string key = pairs[i].Text();
    Any value = i + 1 < pairs.size() ? pairs[i + 1] : Any();
    for (const auto& r : redact) {
      if (key == r) {
        value = Any("[REDACTED]");
        break;
      }
    }
    line += key;
    line += '=';
    line += value.IsString() ? Quote(value.Str()) : value.Text();
  }
  line += '\n';
  if (out) out(line);
}

void Logger::SetOutput(Writer output) {
  std::unique_lock lock(mu_);
  output_ = output ? std::move(output) : StderrWriter();
}

void Logger::SetLevel(log::Level level) {
  std::unique_lock lock(mu_);
  level_ = level;
}

log::Level Logger::Level() const {
  std::shared_lock lock(mu_);
  return level_;
}

void Logger::SetRedactKeys(std::vector<std::string> keys) {
  std::unique_lock lock(mu_);
  redact_keys_ = std::move(keys);
}

void SetRotationWriterFactory(RotationWriterFactory f) {
  std::lock_guard lock(factoryMutex());
  factory() = std::move(f);
}

std::shared_ptr<Logger> New(Options opts) {
  if (opts.rotation && !opts.rotation->filename.empty()) {
    RotationWriterFactory f;
    {
      std::lock_guard lock(factoryMutex());
      f = factory();
    }
    if (f) opts.output = f(*opts.rotation);
  }
  return std::make_shared<Logger>(std::move(opts));
}

Logger& Default() {
  // Built on first use, which static initialisation below forces early; a
  // function-local static is safe whatever the order of other initialisers.
  static Logger* logger = new Logger(Options{});
  return *logger;
}

namespace {
[[maybe_unused]] const Logger& default_at_startup = Default();
}  // namespace

}  // namespace tamo::log
