// The two buffers between a child's pipes and the runner: the capped tail of
// standard error and the splitter of standard output into lines.
//
// Thread safety: one thread at a time (the spawner calls both sinks on the
// thread that runs the child).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg/runner.h"

namespace zelmar::ffmpeg::internal {

// Keeps only the last `max` bytes ever written.
class errWriter {
 public:
  explicit errWriter(size_t max = kStderrTailBytes) : max_(max) {}

  // Always takes the whole chunk; never fails.
  size_t Write(std::string_view chunk) {
    if (chunk.size() >= max_) {
      buf_.assign(chunk.substr(chunk.size() - max_));
    } else {
      buf_.append(chunk);
      if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
    }
    return chunk.size();
  }

  // The buffer with every trailing carriage return and line feed removed.
  std::string String() const {
    size_t end = buf_.find_last_not_of("\r\n");
    return end == std::string::npos ? std::string() : buf_.substr(0, end + 1);
  }

 private:
  size_t max_;
  std::string buf_;
};

// Cuts a byte stream into lines ending at a line feed, a carriage return
// before it removed. A line longer than `maxLine` is dropped whole, while
// the stream goes on being consumed, so the writer is never held up.
class lineSplitter {
 public:
  lineSplitter(const LineCallback& onLine, size_t maxLine = kMaxLineBytes)
      : onLine_(onLine), maxLine_(maxLine) {}

  void Write(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!overlong_) {
        if (pending_.size() + piece.size() > maxLine_ + 1) {  // +1: a CR before the LF
          overlong_ = true;
          pending_.clear();
          pending_.shrink_to_fit();
        } else {
          pending_.append(piece);
        }
      }
      if (nl == std::string_view::npos) return;
      endLine();
      chunk.remove_prefix(nl + 1);
    }
  }

  // Delivers a last line that had no line feed.
  void Finish() {
    if (!pending_.empty() || overlong_) endLine();
  }

 private:
  void endLine() {
    if (!overlong_) {
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      if (pending_.size() <= maxLine_ && onLine_) onLine_(pending_);
    }
    overlong_ = false;
    pending_.clear();
  }

  const LineCallback& onLine_;
  size_t maxLine_;
  std::string pending_;
  bool overlong_ = false;
};

// The executable rule for a child with its own working folder: a relative
// path with a "/" (bin/ffmpeg) is made absolute against our working folder,
// so that it names the same file after the child changes folder. Bare names
// (searched on PATH) and absolute paths stay. Without `dir`, args as given.
std::vector<std::string> absoluteExecutable(const std::vector<std::string>& args,
                                            std::string_view dir);

}  // namespace zelmar::ffmpeg::internal
