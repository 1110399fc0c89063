/*
 * Builds the command line for a desktop file dialog, runs the program and returns the path it
 * prints. RunCLIDialog takes the first program found on PATH and has DialogArguments write the
 * request in that program's dialect. Cancelling is a success with empty text, not an error.
 */
#include "shell/internal/cli_dialog.h"

#include <cstdlib>

#include "platform/folders.h"
#include "platform/process.h"

namespace zelmar::shell::internal {
namespace {

// "/usr/bin/kdialog" gives "kdialog"; a name without a slash is returned whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "*.mp4;*.mov" as "*.mp4 *.mov".
std::string SpacedPatterns(const std::string& pattern) {
  std::string out;
  size_t start = 0;
  // After a trailing ";" start equals the size, where substr is still valid and gives an empty
  // part. Empty parts are dropped, so "*.mp4;" becomes "*.mp4".
  while (start <= pattern.size()) {
    size_t semi = pattern.find(';', start);
    std::string part =
        pattern.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (!part.empty()) {
      if (!out.empty()) out += ' ';
      out += part;
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// A request that allows both files and folders gets the file dialog.
bool ChoosesFolders(const system::DialogRequest& r) {
  return r.Folders && !r.Files;
}

}  // namespace

std::vector<std::string> DialogArguments(const std::string& program,
                                         const system::DialogRequest& request) {
  std::vector<std::string> args;
  if (BaseName(program) == "kdialog") {
    args = {"--title", request.Title};
    // kdialog takes the start folder and the filter by position, so a folder is always passed,
    // falling back to HOME and then to "/".
    std::string start = request.StartDir;
    if (start.empty()) {
      const char* home = std::getenv("HOME");
      start = home && *home ? home : "/";
    }
    if (ChoosesFolders(request)) {
      args.insert(args.end(), {"--getexistingdirectory", start});
      return args;
    }
    args.insert(args.end(), {"--getopenfilename", start});
    std::string filters;
    for (const system::DialogFilter& f : request.Filters) {
      if (!filters.empty()) filters += '\n';
      // kdialog puts the patterns before the name, one filter to a line: "*.mp4 *.mov|Video".
      filters += SpacedPatterns(f.Pattern) + "|" + f.DisplayName;
    }
    if (!filters.empty()) args.push_back(filters);
    return args;
  }
  // Any program not named kdialog gets the zenity form.
  args = {"--file-selection", "--title=" + request.Title};
  if (ChoosesFolders(request)) args.push_back("--directory");
  if (!request.StartDir.empty()) {
    std::string dir = request.StartDir;
    // The trailing slash marks a folder to open, not a file to preselect: "/data" becomes
    // "/data/".
    if (!dir.ends_with('/')) dir += '/';
    args.push_back("--filename=" + dir);
  }
  for (const system::DialogFilter& f : request.Filters) {
    args.push_back("--file-filter=" + f.DisplayName + " | " + SpacedPatterns(f.Pattern));
  }
  return args;
}

Result<std::string> RunCLIDialog(const std::vector<std::string>& programs,
                                 const system::DialogRequest& request) {
  for (const std::string& program : programs) {
    Result<std::string> path = platform::LookPath(program);
    if (!path) continue;
    Result<platform::ProcessOutput> out = platform::RunProcessOutput(
        Context::Background(), {.Path = *path, .Args = DialogArguments(*path, request)});
    // A program that was found but fails ends the search; the next one is not tried.
    if (!out) return Fail(Errorf("shell: dialog: %w", out.error()));
    // Both programs answer 1 when the user cancels.
    if (out->Status.Exited && out->Status.Code == 1) return std::string();
    if (!out->Status.Success()) {
      return Fail(Errorf("shell: dialog %s failed: %s", BaseName(program), out->Status.String()));
    }
    // The path is printed with a line ending that is not part of it.
    std::string chosen = std::move(out->Stdout);
    while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
    return chosen;
  }
  return Fail(Error::New("shell: no dialog program found (zenity or kdialog)"));
}

}  // namespace zelmar::shell::internal
