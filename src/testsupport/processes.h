// Test support: the live processes of this machine, as /proc shows them, for
// tests that check a child process starts or has ended.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zelmar::testsupport {

// A /proc file's bytes; empty when the process has gone meanwhile (reading
// it then fails, which file streams answer with an exception).
inline std::string ReadProcFile(const std::filesystem::path& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Command lines (arguments joined by spaces) of the live processes, zombies
// left out, that mention `text`.
inline std::vector<std::string> ProcessesMentioning(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const std::filesystem::directory_entry& e :
       std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = ReadProcFile(e.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    bool zombie = ReadProcFile(e.path() / "stat").find(") Z ") != std::string::npos;
    if (!zombie && line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

}  // namespace zelmar::testsupport
