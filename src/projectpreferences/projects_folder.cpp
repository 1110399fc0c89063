/*
 * Keeps track of the folder that holds the user's projects: it reads the saved choice from a JSON
 * file, falls back to Documents, Desktop or the home folder when none is saved, and writes a new
 * choice back. Get, Select and WithRoot take mu_ and share current_, loaded_ and loadError_; the
 * helpers ending in Locked expect it to be held. The file is read once, on first use, but Get and
 * WithRoot probe the folder again on each call. A load error stays in loadError_ until Select has
 * saved another folder, so a damaged file is reported and not silently replaced by a default.
 */
#include "projectpreferences/projects_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/context.h"
#include "base/random.h"
#include "logging/logger.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace zelmar::projectpreferences {
namespace {

// The content of the preference file, {"path": "..."}. Reading and writing share this one
// description, so changing the key makes files already saved count as invalid.
struct PreferenceFile {
  std::string Path;
  static constexpr auto JsonFields() { return std::tuple{json::F("path", &PreferenceFile::Path)}; }
};

// Removes duplicate separators, "." and ".." elements and a trailing separator.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  // Works on the text alone and does not resolve symbolic links: "/home/a/./b/../c//" becomes
  // "/home/a/c/", and the loop then drops the last slash. The size test in the loop keeps the root
  // "/" intact.
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string lookup(platform::UserDirKind kind, std::string_view name) {
  std::string path = platform::UserDir(Context::Background(), kind);
  if (path.empty()) {
    logging::Warn("project preferences: OS folder lookup failed",
                  {{"folder", name}, {"error", "no folder reported"}});
  }
  return path;
}

// Creates a file `dir`/`prefix`<random> with mode 0600.
Result<std::pair<int, std::string>> createTemp(const std::string& dir, std::string_view prefix) {
  // `attempt` starts at 0, so a name that is already taken is retried with a new suffix up to 100
  // times in all; any other error ends the loop at once. On success the caller owns both the
  // descriptor and the file.
  for (int attempt = 0;; ++attempt) {
    Result<std::string> suffix = RandomHex(8);
    if (!suffix) return Fail(suffix.error());
    std::string path = dir + "/" + std::string(prefix) + *suffix;
    // O_EXCL makes open fail with EEXIST instead of reusing an existing file, so the callers never
    // write into or delete a file that was there before.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST || attempt == 99) return Fail(Error::FromErrno("open", path, errno));
  }
}

// write may accept only part of the data, so the loop goes on with the rest, and an interrupted
// call is repeated. After an error the file may hold a part of the data; both callers then delete
// it.
Error writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Folders knownFolders() {
  Folders f;
  // A home folder that cannot be found becomes an empty string, which loadLocked skips like any
  // other missing candidate.
  f.Home = platform::HomeDir().value_or(std::string());
  f.Documents = lookup(platform::UserDirKind::kDocuments, "documents folder");
  f.Desktop = lookup(platform::UserDirKind::kDesktop, "desktop folder");
  return f;
}

Error checkFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return Error::New("project folder must be an absolute path");
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", path);
  // Creates and fills a real file, because a read-only mount or a full disk does not show in the
  // permission bits that stat reports.
  Result<std::pair<int, std::string>> probe = createTemp(path, ".zelmar-write-check-");
  if (!probe) return probe.error();
  auto [fd, file] = *probe;
  Error err = writeAll(fd, file, "zelmar");
  // close and unlink run even after a failed write, so the probe file does not stay behind, and
  // `err` keeps the first failure.
  if (::close(fd) != 0 && !err) err = Error::FromErrno("close", file, errno);
  if (::unlink(file.c_str()) != 0 && !err) err = Error::FromErrno("remove", file, errno);
  return err;
}

ProjectsFolder::ProjectsFolder(Options options) : options_(std::move(options)) {
  if (!options_.Folders) options_.Folders = knownFolders;
  if (!options_.Check) options_.Check = checkFolder;
  std::string config = options_.ConfigDir;
  if (config.empty()) {
    // Without a config folder path_ stays empty and the error is kept: Get then reports it, and
    // save refuses to write.
    Result<std::string> dir = platform::UserConfigDir();
    if (!dir) {
      loadError_ = dir.error();
      return;
    }
    config = *dir;
  }
  path_ = config + "/zelmar/project_preferences.json";
}

void ProjectsFolder::loadLocked() {
  // Set before any work, so a failed read is not repeated on each call; the outcome lives on in
  // loadError_.
  loaded_ = true;
  if (loadError_) return;
  std::string text;
  {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int openErr = fd < 0 ? errno : 0;
    // Only a file that does not exist means that nothing was saved. Any other error, such as a
    // denied permission, stops here, since going on to the defaults would hide the user's choice.
    if (fd < 0 && openErr != ENOENT) {
      loadError_ = Errorf("cannot read project folder preference: %w",
                          Error::FromErrno("open", path_, openErr));
      return;
    }
    if (fd >= 0) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int saved = errno;
          ::close(fd);
          loadError_ = Errorf("cannot read project folder preference: %w",
                              Error::FromErrno("read", path_, saved));
          return;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      PreferenceFile pref;
      Result<boost::json::value> doc = json::Parse(text);
      // The conditions run in this order because each relies on the one before it. FromValue
      // returns an Error, so "!" means it succeeded. A relative path such as "projects" is refused
      // like broken JSON.
      bool valid = doc && doc->is_object() && !json::FromValue(*doc, pref) && !pref.Path.empty() &&
                   pref.Path.front() == '/';
      if (!valid) {
        loadError_ = Errorf("cannot read saved project folder: invalid preference file %s", path_);
        return;
      }
      // Usable is still false because the folder has not been probed; getLocked does that next. A
      // saved folder that has gone missing is reported there and not swapped for a default.
      current_ = Snapshot{pref.Path, "saved", false, ""};
      logging::Info("project preferences: loaded", {{"path", pref.Path}, {"source", "saved"}});
      return;
    }
  }
  Folders folders = options_.Folders();
  // xdg-user-dir answers the home folder for a folder that was never set up,
  // so that answer says "not configured" rather than naming Documents.
  auto configured = [&](const std::string& path) {
    // With home "/home/a", an answer of "/home/a/" cleans to the same path and counts as not
    // configured. When the home folder is unknown, any answer that is not empty is accepted.
    return !path.empty() && (folders.Home.empty() || cleanPath(path) != cleanPath(folders.Home));
  };
  if (!configured(folders.Documents)) folders.Documents.clear();
  if (!configured(folders.Desktop)) folders.Desktop.clear();
  const std::pair<std::string, std::string_view> candidates[] = {
      {folders.Documents, "documents"}, {folders.Desktop, "desktop"}, {folders.Home, "home"}};
  for (const auto& [path, source] : candidates) {
    if (path.empty()) continue;
    // Stored before the check, so when every candidate fails, current_ names the last one tried
    // and getLocked has a path to report.
    current_ = Snapshot{path, std::string(source), false, ""};
    Error err = options_.Check(path);
    if (!err) {
      logging::Info("project preferences: resolved", {{"path", path}, {"source", source}});
      return;
    }
    logging::Warn("project preferences: default unavailable",
                  {{"path", path}, {"source", source}, {"error", err}});
  }
}

// Changes only the Error text. Path, Source and Usable stay, so after a failed Select the previous
// folder remains in use.
Snapshot ProjectsFolder::failureLocked(const Error& cause) {
  current_.Error = Sprintf(
      "Cannot use the selected project folder: %v. Select a writable folder and retry.", cause);
  logging::Warn("project preferences: failed", {{"path", current_.Path}, {"error", cause}});
  return current_;
}

Snapshot ProjectsFolder::getLocked() {
  if (!loaded_) loadLocked();
  if (loadError_) return failureLocked(loadError_);
  Error err = options_.Check(current_.Path);
  if (!err) {
    current_.Usable = true;
    current_.Error.clear();
    return current_;
  }
  std::string text =
      Sprintf("Project folder unavailable: %v. Select a writable project folder.", err);
  // Compares with the text stored last time, so the same failure seen again is not logged again.
  if (text != current_.Error) {
    logging::Warn("project preferences: root unavailable",
                  {{"path", current_.Path}, {"source", current_.Source}, {"error", err}});
  }
  current_.Usable = false;
  current_.Error = std::move(text);
  return current_;
}

Snapshot ProjectsFolder::Get() {
  std::lock_guard lock(mu_);
  return getLocked();
}

Snapshot ProjectsFolder::Select(const Picker& picker) {
  std::lock_guard lock(mu_);
  // getLocked and not just loadLocked, because only the former probes the folder and sets Usable,
  // which decides below whether the picker receives a starting folder.
  if (!loaded_) getLocked();
  Snapshot before = current_;
  // mu_ stays held while the picker runs, so Get and WithRoot on other threads wait until it
  // returns.
  Result<std::string> chosen = picker(before.Usable ? before.Path : std::string());
  if (!chosen) return failureLocked(chosen.error());
  // An empty choice means no change: neither the file nor current_ is touched.
  if (chosen->empty()) return before;
  std::string cleaned = cleanPath(*chosen);
  if (Error err = options_.Check(cleaned)) return failureLocked(err);
  if (Error err = save(cleaned)) return failureLocked(err);
  // The saved file is valid now, so the old load error must go, or getLocked would keep reporting
  // it. Memory changes only after the check and the save have both succeeded.
  loadError_ = Error();
  current_ = Snapshot{cleaned, "saved", true, ""};
  logging::Info("project preferences: selected", {{"path", cleaned}});
  return current_;
}

Error ProjectsFolder::WithRoot(const std::function<Error(const std::string&)>& action) {
  std::lock_guard lock(mu_);
  Snapshot s = getLocked();
  if (!s.Usable) return Errorf("project preferences: %s", s.Error);
  // The action runs under mu_, so Select cannot switch folders while it works in this one.
  return action(s.Path);
}

Error ProjectsFolder::save(const std::string& folder) {
  if (path_.empty()) return Error::New("OS user-config directory unavailable");
  std::string encoded = json::Encode(PreferenceFile{folder});
  std::string dir = path_.substr(0, path_.find_last_of('/'));
  if (Error err = platform::MkdirAll(dir, 0700)) return err;
  // The temporary file sits in the same folder as the target because rename cannot cross file
  // systems. Replacing by rename means a reader finds either the old file or the new one, not a
  // half-written one.
  Result<std::pair<int, std::string>> tmp = createTemp(dir, ".project-preferences-");
  if (!tmp) return tmp.error();
  auto [fd, tmpPath] = *tmp;
  Error err = writeAll(fd, tmpPath, encoded);
  // Flushed before the rename; otherwise a crash could leave the final name pointing at a file
  // whose content never reached the disk.
  if (!err && ::fsync(fd) != 0) err = Error::FromErrno("sync", tmpPath, errno);
  if (::close(fd) != 0 && !err) err = Error::FromErrno("close", tmpPath, errno);
  if (!err && ::rename(tmpPath.c_str(), path_.c_str()) != 0) {
    err = Error::FromErrno("rename " + tmpPath, path_, errno);
  }
  if (err) {
    ::unlink(tmpPath.c_str());
    return err;
  }
  // The rename survives a crash of the machine only once the folder is flushed.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error::FromErrno("open", dir, errno);
  int rc = ::fsync(dfd);
  // Kept because close may overwrite errno before the result of fsync is reported.
  int saved = errno;
  ::close(dfd);
  if (rc != 0) return Error::FromErrno("sync", dir, saved);
  return {};
}

}  // namespace zelmar::projectpreferences
