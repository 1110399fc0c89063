// What every benchmark shares: temporary folders, running a program, shell
// quoting, finding the tools they compare against, and medians. Benchmark
// code only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "testsupport/temp_folder.h"

namespace zelmar::bench {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the value goes; its path is empty when it could not be made.
class TempFolder : public testsupport::TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "zelmar-bench") : testsupport::TempFolder(prefix) {}
};

// Runs argv[0] with the rest as arguments, its error output passed on to
// ours; true when it exits with status 0.
inline bool Run(const std::vector<std::string>& argv) {
  Result<platform::ExitStatus> st = platform::RunProcess(
      Context::Background(), {.Path = argv[0], .Args = {argv.begin() + 1, argv.end()}}, {},
      [](std::string_view chunk) { std::fwrite(chunk.data(), 1, chunk.size(), stderr); });
  return st && st->Success();
}

// `s` in single quotes for /bin/sh.
inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The tool named by the environment variable `envName` when set, else
// `name` as found on PATH, else `name` itself.
inline std::string ToolPath(const char* envName, std::string_view name) {
  if (const char* v = std::getenv(envName); v && *v) return v;
  Result<std::string> found = platform::LookPath(name);
  return found ? *found : std::string(name);
}

// The FFmpeg of the comparisons (ZELMAR_TEST_FFMPEG or the one on PATH).
inline std::string FFmpegPath() {
  return ToolPath("ZELMAR_TEST_FFMPEG", "ffmpeg");
}

// The middle value; the mean of the two middle ones for an even count; 0
// for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace zelmar::bench
