// Test support for the store: a file layer that fails chosen operations, an
// emitter and a logger that record what they get, and a folder to work in.
#pragma once

#include <errno.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/emitter.h"
#include "logging/logger.h"
#include "store/internal/file_system.h"

namespace zelmar::store::test {

enum class Op { kMkdirAll, kCreateTemp, kWrite, kSync, kClose, kRename, kSyncDir, kRemove, kRead };

// The real file layer with a failure rule in front of every operation. The
// rule sees the kind and the path (for Write, Sync and Close the temporary
// file's path; for Rename the target) and returns true to fail it with EIO.
// Failed operations do nothing, except Close, which still releases the
// descriptor, as close(2) does.
class FaultyFileSystem final : public internal::FileSystem {
 public:
  using Rule = std::function<bool(Op op, const std::string& path)>;

  void SetRule(Rule rule) {
    std::lock_guard lock(mu_);
    rule_ = std::move(rule);
  }
  // Operations seen so far, failed ones included.
  int Count() const { return count_.load(); }

  Error MkdirAll(const std::string& dir, mode_t mode) override {
    if (fails(Op::kMkdirAll, dir)) return Error::FromErrno("mkdir", dir, EIO);
    return real().MkdirAll(dir, mode);
  }
  Result<internal::TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override {
    if (fails(Op::kCreateTemp, dir)) return Fail(Error::FromErrno("open", dir, EIO));
    return real().CreateTemp(dir, prefix);
  }
  Error Write(const internal::TempFile& f, std::string_view data) override {
    if (fails(Op::kWrite, f.path)) return Error::FromErrno("write", f.path, EIO);
    return real().Write(f, data);
  }
  Error Sync(const internal::TempFile& f) override {
    if (fails(Op::kSync, f.path)) return Error::FromErrno("sync", f.path, EIO);
    return real().Sync(f);
  }
  Error Close(const internal::TempFile& f) override {
    bool fail = fails(Op::kClose, f.path);
    Error err = real().Close(f);
    if (fail) return Error::FromErrno("close", f.path, EIO);
    return err;
  }
  Error Rename(const std::string& from, const std::string& to) override {
    if (fails(Op::kRename, to)) return Error::FromErrno("rename " + from, to, EIO);
    return real().Rename(from, to);
  }
  Error SyncDir(const std::string& dir) override {
    if (fails(Op::kSyncDir, dir)) return Error::FromErrno("sync", dir, EIO);
    return real().SyncDir(dir);
  }
  Error Remove(const std::string& path) override {
    if (fails(Op::kRemove, path)) return Error::FromErrno("remove", path, EIO);
    return real().Remove(path);
  }
  Result<std::string> ReadFile(const std::string& path) override {
    if (fails(Op::kRead, path)) return Fail(Error::FromErrno("read", path, EIO));
    return real().ReadFile(path);
  }

 private:
  static internal::FileSystem& real() { return internal::RealFileSystem(); }
  bool fails(Op op, const std::string& path) {
    ++count_;
    std::lock_guard lock(mu_);
    return rule_ && rule_(op, path);
  }

  mutable std::mutex mu_;
  Rule rule_;  // guarded by mu_
  std::atomic<int> count_{0};
};

inline bool EndsWith(const std::string& path, std::string_view name) {
  return path.size() >= name.size() &&
         path.compare(path.size() - name.size(), name.size(), name) == 0;
}

// Whether `path` is the temporary file of a write of `name`.
inline bool IsTempOf(const std::string& path, std::string_view name) {
  return path.find("/." + std::string(name) + ".tmp-") != std::string::npos;
}

struct Event {
  std::string name;
  std::string payload;
};

// Records every event, from any thread.
class RecordingEmitter final : public zelmar::Emitter {
 public:
  void Emit(std::string_view name, const json::RawJSON& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload.text});
  }
  std::vector<Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> TakeNames() {
    std::vector<std::string> names;
    for (Event& e : Take()) names.push_back(std::move(e.name));
    return names;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
};

// Installs a logger that records every line while it lives.
class LogCapture {
 public:
  // The lines go to a state the logger shares, so that a job thread that
  // logs its last line after the test has seen its end writes into it
  // rather than into a capture that is gone.
  LogCapture() : previous_(logging::Default()) {
    logging::SetDefault(logging::Logger([state = state_](std::string_view line) {
      std::lock_guard lock(state->mu);
      state->lines.emplace_back(line);
    }));
  }
  ~LogCapture() { logging::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  // Lines holding `text` (a message in its logged, quoted form, a key=value).
  int Count(std::string_view text) const {
    std::lock_guard lock(state_->mu);
    int n = 0;
    for (const std::string& l : state_->lines) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  logging::Logger previous_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelmar::store::test
