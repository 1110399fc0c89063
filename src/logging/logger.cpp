/*
 * Turns a message and its attributes into one text line and hands it to a writer. Log checks the
 * level first, formats on the calling thread, and takes the mutex only around the writer call.
 * That mutex and the writer sit in a Shared block which copies of a Logger, including those from
 * With, hold in common. The process-wide default is a separate shared pointer with its own mutex,
 * swapped whole by SetDefault.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/numfmt.h"
#include "base/text.h"
#include "base/time.h"

namespace zelmar::logging {

struct Logger::Shared {
  Writer writer;
  std::mutex mu;  // serialises writes so lines never interleave
};

Attr::Attr(std::string_view key, double value) : key_(key), value_(FormatDoubleG(value)) {}

namespace {

// Backslash alone doesn't force quotes: back\slash stays bare. Bytes from 0x80 up are decoded as
// UTF-8, and an invalid sequence or unprintable rune does force them.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (!d.valid || !IsPrint(d.rune)) return true;
    s.remove_prefix(d.width);
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    AppendQuoted(out, v);
  } else {
    out.append(v);
  }
}

void AppendAttr(std::string& out, const Attr& a) {
  out += ' ';
  AppendValue(out, a.key());
  out += '=';
  AppendValue(out, a.value());
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void WriteStdout(std::string_view line) {
  // One write per line; a short write continues where it stopped.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other write error drops the rest of the line without a report.
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}

// Built on first use, so logging works before New is called. Hold defaultMu while reading or
// replacing the pointer.
std::shared_ptr<const Logger>& defaultLogger() {
  static std::shared_ptr<const Logger> logger = std::make_shared<const Logger>(WriteStdout);
  return logger;
}

}  // namespace

std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         const std::vector<Attr>& with, Attrs attrs) {
  std::string line;
  // A starting guess only: a 12-byte message with two attributes reserves 64 + 12 + 48 = 124
  // bytes, and longer text still grows the string.
  line.reserve(64 + msg.size() + 24 * (with.size() + attrs.size()));
  line += "time=";
  line += time;
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, msg);
  for (const Attr& a : with) AppendAttr(line, a);
  for (const Attr& a : attrs) AppendAttr(line, a);
  line += '\n';
  return line;
}

Logger::Logger(Writer writer, Level minLevel)
    : shared_(std::make_shared<Shared>()), minLevel_(minLevel) {
  shared_->writer = std::move(writer);
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  if (!Enabled(level)) return;
  std::string line = FormatRecord(FormatLogTime(Time::Now()), level, msg, with_, attrs);
  std::lock_guard lock(shared_->mu);
  // The mutex isn't recursive, so a writer must not log through this logger or a copy of it.
  shared_->writer(line);
}

Logger Logger::With(Attrs attrs) const {
  Logger l = *this;
  l.with_.insert(l.with_.end(), attrs.begin(), attrs.end());
  return l;
}

Logger New() {
  Logger logger(WriteStdout, Level::kInfo);
  SetDefault(logger);
  return logger;
}

const Logger& Default() {
  // The default is replaced rarely (at start-up, in tests); callers keep a
  // reference only for the duration of one call.
  thread_local std::shared_ptr<const Logger> held;
  std::lock_guard lock(defaultMu());
  held = defaultLogger();
  return *held;
}

void SetDefault(Logger logger) {
  std::lock_guard lock(defaultMu());
  defaultLogger() = std::make_shared<const Logger>(std::move(logger));
}

}  // namespace zelmar::logging
