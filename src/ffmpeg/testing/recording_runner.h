// A ProcessRunner that records every call and answers from a script instead
// of starting a child. Test code only.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ffmpeg/runner.h"

namespace zelmar::ffmpeg::testing {

class RecordingRunner final : public ProcessRunner {
 public:
  struct Call {
    std::string Stage;
    std::string Dir;
    std::vector<std::string> Args;
  };

  // What the next calls answer: lines fed to Run's callback, Output's bytes,
  // and the error both return.
  std::vector<std::string> Lines;
  std::string Stdout;
  Error Err;

  Error Run(const Context&, std::string_view stage, std::string_view dir,
            const std::vector<std::string>& args, const LineCallback& onLine) const override {
    record(stage, dir, args);
    for (const std::string& l : Lines) {
      if (onLine) onLine(l);
    }
    return Err;
  }

  Result<std::string> Output(const Context&, std::string_view stage, std::string_view dir,
                             const std::vector<std::string>& args) const override {
    record(stage, dir, args);
    if (Err) return Fail(Err);
    return Stdout;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string_view stage, std::string_view dir,
              const std::vector<std::string>& args) const {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(stage), std::string(dir), args});
  }

  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;  // guarded by mu_
};

}  // namespace zelmar::ffmpeg::testing
