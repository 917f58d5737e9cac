#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "log/any.h"

namespace tamo::log {

// Message levels; a logger writes a message whose level is at most its threshold.
// Any integer is a valid threshold (0 or below writes nothing).
enum class Level : int { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4 };

// A flat key/value list: entries 0, 2, 4, ... are keys, the others their values.
using Pairs = std::vector<Any>;

// A destination that receives one whole line per call. An empty function means
// "no destination given" (the logger then writes to standard error).
using Writer = std::function<void(std::string_view line)>;

// Writes each line to standard error with a single write(2).
Writer StderrWriter();

// Settings for a rotating file writer; handed unchanged to the installed factory.
struct RotationOptions {
  std::string filename;
  int max_size = 0;     // megabytes
  int max_age = 0;      // days
  int max_backups = 0;  // files
  bool compress = false;
};

struct Options {
  log::Level level = log::Level::kInfo;
  Writer output;                            // may be empty
  std::optional<RotationOptions> rotation;  // may be absent
  std::vector<std::string> redact_keys;     // copied by the logger
};

// A text-to-text hook that styles one piece of a line (timestamp or level tag).
using StyleFunc = std::function<std::string(std::string_view)>;

// A levelled line logger: "HH:MM:SS [TAG] message key=value ...". Safe to use from
// any thread; the style hooks are plain public members and must be set before the
// logger is shared.
class Logger {
 public:
  explicit Logger(Options opts);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... Args>
  requires(std::is_constructible_v<Any, Args>&&...) void Debug(std::string_view msg,
                                                               Args&&... pairs) {
    logArgs(log::Level::kDebug, msg, std::forward<Args>(pairs)...);
  }
  template <class... Args>
  requires(std::is_constructible_v<Any, Args>&&...) void Info(std::string_view msg,
                                                              Args&&... pairs) {
    logArgs(log::Level::kInfo, msg, std::forward<Args>(pairs)...);
  }
  template <class... Args>
  requires(std::is_constructible_v<Any, Args>&&...) void Warn(std::string_view msg,
                                                              Args&&... pairs) {
    logArgs(log::Level::kWarn, msg, std::forward<Args>(pairs)...);
  }
  template <class... Args>
  requires(std::is_constructible_v<Any, Args>&&...) void Error(std::string_view msg,
                                                               Args&&... pairs) {
    logArgs(log::Level::kError, msg, std::forward<Args>(pairs)...);
  }
  // Security events use the tag "[SEC]" and the error level's threshold.
  template <class... Args>
  requires(std::is_constructible_v<Any, Args>&&...) void Security(std::string_view msg,
                                                                  Args&&... pairs) {
    if (!Enabled(log::Level::kError)) return;
    write(StyleSecurity("[SEC]"), msg, Pairs{Any(std::forward<Args>(pairs))...});
  }

  // The same with a pair list built at run time: Info("msg", {"k", v, ...}).
  void Debug(std::string_view msg, const Pairs& pairs) { Log(log::Level::kDebug, msg, pairs); }
  void Info(std::string_view msg, const Pairs& pairs) { Log(log::Level::kInfo, msg, pairs); }
  void Warn(std::string_view msg, const Pairs& pairs) { Log(log::Level::kWarn, msg, pairs); }
  void Error(std::string_view msg, const Pairs& pairs) { Log(log::Level::kError, msg, pairs); }
  void Security(std::string_view msg, const Pairs& pairs);
  // Writes one message at `level` (for levels 1 to 4) after the threshold check.
  void Log(log::Level level, std::string_view msg, const Pairs& pairs);

  // Whether a message of `level` would be written (one shared-lock acquisition).
  bool Enabled(log::Level level) const;

  void SetOutput(Writer output);
  void SetLevel(log::Level level);
  log::Level Level() const;
  void SetRedactKeys(std::vector<std::string> keys);

  // Style hooks; all start as the identity.
  StyleFunc StyleTimestamp;
  StyleFunc StyleDebug;
  StyleFunc StyleInfo;
  StyleFunc StyleWarn;
  StyleFunc StyleError;
  StyleFunc StyleSecurity;

 private:
  template <class... Args>
  void logArgs(log::Level level, std::string_view msg, Args&&... pairs) {
    // The threshold check comes before the pair list is even built.
    if (!Enabled(level)) return;
    write(tagFor(level), msg, Pairs{Any(std::forward<Args>(pairs))...});
  }
  std::string tagFor(log::Level level) const;
  void write(const std::string& tag, std::string_view msg, Pairs pairs) const;

  mutable std::shared_mutex mu_;
  log::Level level_;
  Writer output_;
  std::vector<std::string> redact_keys_;
};

// Creates a logger. The destination is the rotating writer when rotation settings
// with a file name are given and a factory is installed, else `Output`, else
// standard error.
std::shared_ptr<Logger> New(Options opts);

// A process-wide hook that builds a rotating writer; none is installed by default.
using RotationWriterFactory = std::function<Writer(const RotationOptions&)>;
void SetRotationWriterFactory(RotationWriterFactory factory);

// The default logger (level info, standard error). It exists from static
// initialisation on and is never replaced.
Logger& Default();

template <class... Args>
requires(std::is_constructible_v<Any, Args>&&...) void Debug(std::string_view msg,
                                                             Args&&... pairs) {
  Default().Debug(msg, std::forward<Args>(pairs)...);
}
template <class... Args>
requires(std::is_constructible_v<Any, Args>&&...) void Info(std::string_view msg, Args&&... pairs) {
  Default().Info(msg, std::forward<Args>(pairs)...);
}
template <class... Args>
requires(std::is_constructible_v<Any, Args>&&...) void Warn(std::string_view msg, Args&&... pairs) {
  Default().Warn(msg, std::forward<Args>(pairs)...);
}
template <class... Args>
requires(std::is_constructible_v<Any, Args>&&...) void Error(std::string_view msg,
                                                             Args&&... pairs) {
  Default().Error(msg, std::forward<Args>(pairs)...);
}
inline void Debug(std::string_view msg, const Pairs& pairs) { Default().Debug(msg, pairs); }
inline void Info(std::string_view msg, const Pairs& pairs) { Default().Info(msg, pairs); }
inline void Warn(std::string_view msg, const Pairs& pairs) { Default().Warn(msg, pairs); }
inline void Error(std::string_view msg, const Pairs& pairs) { Default().Error(msg, pairs); }

}  // namespace tamo::log
