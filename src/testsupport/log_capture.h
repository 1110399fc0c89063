// Test support: the lines the process-wide logger writes while a capture
// lives. Test code only.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.h"

namespace zelmar::testsupport {

class LogCapture {
 public:
  LogCapture() : previous_(logging::Default()) {
    logging::SetDefault(logging::Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_ += line;
    }));
  }
  // The default logger outlives the capture.
  ~LogCapture() { logging::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written since the last Take.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, "");
  }

 private:
  logging::Logger previous_;
  std::mutex mu_;
  std::string lines_;  // guarded by mu_
};

}  // namespace zelmar::testsupport
