// The interface's door to the operating system: open dialogs, showing a file
// in the file manager, the platform name, the translation targets, the
// media root, images as data URLs and the window buttons. Every operation is
// a thin synchronous call; dialogs block the calling thread until the user
// answers.
//
// Thread safety: every operation may be called from any thread, as the
// Desktop and the callbacks allow.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "system/desktop.h"
#include "system/reveal.h"

namespace zelmar::system {

// Replaces the native dialog (tests); same arguments as Desktop::OpenDialog.
using Picker = std::function<Result<std::string>(const DialogRequest&)>;

struct SystemServiceOptions {
  Desktop* desktop = nullptr;  // absent: dialogs fail, window buttons do nothing
  // The current media root: the open project's output folder, or empty.
  std::function<std::string()> root = {};
  // The folder OpenProjectFile starts in: the preferred project folder when
  // the preference says it is usable, else none.
  std::function<std::optional<std::string>()> projectFolder = {};
  Picker picker = {};
  RevealOptions reveal = {};
};

class SystemService {
 public:
  explicit SystemService(SystemServiceOptions options) : options_(std::move(options)) {}

  // The dialogs, titled `title` (the interface's words in the user's
  // language); an empty title is the English one.
  Result<std::string> OpenVideoFile(const std::string& title = "");
  Result<std::string> OpenImageFile(const std::string& title = "");
  Result<std::string> OpenProjectFile(const std::string& title = "");
  Result<std::string> SelectFolder(const std::string& title = "");
  // The folder dialog of the project folder preference, starting in `start`.
  Result<std::string> SelectProjectFolderDialog(const std::string& start,
                                                const std::string& title = "");

  Error RevealInFinder(const std::string& path);
  std::string Platform() const;
  std::vector<model::TranslateTarget> TranslateTargets() const;
  std::string MediaRoot() const;
  Result<std::string> ReadImageFile(const std::string& path);

  void Minimise();
  void Maximise();
  void Close();

 private:
  Result<std::string> pickAt(const DialogRequest& request);

  SystemServiceOptions options_;
};

}  // namespace zelmar::system
