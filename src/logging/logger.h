// The structured text logger: one line per record on standard output,
//   time=2026-12-20T06:11:51.123+01:00 level=INFO msg="store: wrote" dir=/p revision=3
// with a value quoted when it is empty or holds spaces, quotes, equals signs
// or unprintable characters. Records below Info are dropped.
//
// Thread safety: a Logger may be used from any thread; each record is
// written whole, in one write.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace zelmar::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key=value attribute; the value is kept as its text.
class Attr {
 public:
  Attr(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Attr(std::string_view key, const std::string& value) : key_(key), value_(value) {}
  Attr(std::string_view key, const char* value) : key_(key), value_(value ? value : "") {}
  Attr(std::string_view key, bool value) : key_(key), value_(value ? "true" : "false") {}
  Attr(std::string_view key, double value);
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Attr(std::string_view key, I value)
      : key_(key), value_(std::to_string(value)) {}
  Attr(std::string_view key, const Error& err)
      : key_(key), value_(err ? err.Message() : std::string("<nil>")) {}

  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }

 private:
  std::string key_;
  std::string value_;
};

using Attrs = std::initializer_list<Attr>;

// Receives each finished line, line feed included.
using Writer = std::function<void(std::string_view line)>;

class Logger {
 public:
  // A logger writing to `writer`, dropping records below `minLevel`.
  explicit Logger(Writer writer, Level minLevel = Level::kInfo);

  bool Enabled(Level level) const { return level >= minLevel_; }
  void Log(Level level, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }

  // A logger that adds `attrs` to every record, writing through the same writer.
  Logger With(Attrs attrs) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Level minLevel_;
  std::vector<Attr> with_;
};

// The format of one record, without the time source: for tests and the logger.
std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         const std::vector<Attr>& with, Attrs attrs);

// Builds the standard-output logger, installs it as the process-wide default
// and returns it.
Logger New();

// The process-wide logger; before New it writes to standard output too.
const Logger& Default();
void SetDefault(Logger logger);

inline void Debug(std::string_view msg, Attrs attrs = {}) {
  Default().Debug(msg, attrs);
}
inline void Info(std::string_view msg, Attrs attrs = {}) {
  Default().Info(msg, attrs);
}
inline void Warn(std::string_view msg, Attrs attrs = {}) {
  Default().Warn(msg, attrs);
}
inline void Error(std::string_view msg, Attrs attrs = {}) {
  Default().Error(msg, attrs);
}

}  // namespace zelmar::logging
