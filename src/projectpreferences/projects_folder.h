// The projects folder: the one folder new projects are created in.
//
// The user's choice is kept in <configuration folder>/zelmar/
// project_preferences.json; until there is one, the Documents folder, then
// the Desktop, then the home folder stands in. Before every use the folder
// is proven to be an existing directory we can write into, and the result is
// reported as a Snapshot with a user-facing error text.
//
// Threads: every public operation may be called from any thread; each holds
// the folder's lock throughout (Select while the picker runs, WithRoot
// while the action runs), so callers wait for each other.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zelmar::projectpreferences {

struct Snapshot {
  std::string Path;     // the projects folder, absolute; empty when none is known
  std::string Source;   // "saved", "documents", "desktop", "home", or empty
  bool Usable = false;  // passed the folder check the last time it was looked at
  std::string Error;    // user-facing explanation of the last failure

  bool operator==(const Snapshot&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &Snapshot::Path), json::F("source", &Snapshot::Source),
                      json::F("usable", &Snapshot::Usable), json::F("error", &Snapshot::Error)};
  }
};

// Default folder candidates; empty when unknown.
struct Folders {
  std::string Documents;
  std::string Desktop;
  std::string Home;
};

struct Options {
  // The user configuration folder; empty for the platform's own.
  std::string ConfigDir;
  // The default folder candidates; absent for knownFolders.
  std::function<projectpreferences::Folders()> Folders;
  // The folder check; absent for checkFolder.
  std::function<zelmar::Error(const std::string& path)> Check;
};

// Asks the user for a folder, starting at `initial` (may be empty). Empty
// text means the user cancelled.
using Picker = std::function<Result<std::string>(const std::string& initial)>;

// The user's folders: Home from $HOME, Documents and Desktop from
// xdg-user-dir or user-dirs.dirs.
Folders knownFolders();

// An absolute path of an existing directory in which a file can be created,
// written and removed.
Error checkFolder(const std::string& path);

class ProjectsFolder {
 public:
  explicit ProjectsFolder(Options options);

  // The current state, checked again.
  Snapshot Get();
  // Lets the user choose a folder with `picker` and saves a good choice.
  Snapshot Select(const Picker& picker);
  // Runs `action` with the folder when it is usable and returns its result;
  // otherwise fails with "project preferences: <the snapshot's error>".
  // `action` must not call back into the projects folder.
  Error WithRoot(const std::function<Error(const std::string& root)>& action);

 private:
  void loadLocked();
  Snapshot getLocked();
  Snapshot failureLocked(const zelmar::Error& cause);
  zelmar::Error save(const std::string& folder);

  std::mutex mu_;  // guards everything below
  Options options_;
  std::string path_;         // the preference file; empty without a configuration folder
  zelmar::Error loadError_;  // reading the file, or finding the configuration folder, failed
  bool loaded_ = false;
  Snapshot current_;
};

}  // namespace zelmar::projectpreferences
