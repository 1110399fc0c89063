/*
 * Turns the interface's calls into requests to the desktop, or to the free functions that read
 * images and reveal files. Each dialog operation logs a line, builds a DialogRequest and passes it
 * to pickAt, which chooses who answers and hands the result back unchanged. The callbacks in the
 * options are asked again on each call that uses them, so a changed media root or project folder
 * counts at once.
 */
#include "system/system_service.h"

#include "logging/logger.h"
#include "system/image.h"

namespace zelmar::system {

namespace {

std::string titleOr(const std::string& title, std::string_view english) {
  return title.empty() ? std::string(english) : title;
}

}  // namespace

// A picker wins even when a desktop is present. With neither, the dialog fails with an error,
// which callers can tell from the successful empty path of a cancelled dialog.
Result<std::string> SystemService::pickAt(const DialogRequest& request) {
  if (options_.picker) return options_.picker(request);
  if (!options_.desktop) return Fail(Error::New("system: no desktop for dialogs"));
  return options_.desktop->OpenDialog(request);
}

Result<std::string> SystemService::OpenVideoFile(const std::string& title) {
  logging::Info("system: open video dialog");
  return pickAt({.Title = titleOr(title, "Select video"),
                 .Filters = {{"Video", "*.mp4;*.mov;*.mkv;*.webm;*.m4v;*.avi"}}});
}

Result<std::string> SystemService::OpenImageFile(const std::string& title) {
  logging::Info("system: open image dialog");
  return pickAt({.Title = titleOr(title, "Select banner image"),
                 .Filters = {{"Image", "*.png;*.jpg;*.jpeg;*.webp"}}});
}

Result<std::string> SystemService::OpenProjectFile(const std::string& title) {
  logging::Info("system: open project dialog");
  DialogRequest request{.Title = titleOr(title, "Open project"),
                        .Filters = {{"Zelmar project (project.json)", "*.json"}}};
  // Calling an unset std::function would throw, hence the check. When it is unset or gives no
  // folder, StartDir stays empty and the dialog uses its default.
  if (options_.projectFolder) {
    if (std::optional<std::string> dir = options_.projectFolder()) request.StartDir = *dir;
  }
  return pickAt(request);
}

Result<std::string> SystemService::SelectFolder(const std::string& title) {
  logging::Info("system: select folder dialog");
  return pickAt({.Title = titleOr(title, "Select output folder"), .Folders = true, .Files = false});
}

Result<std::string> SystemService::SelectProjectFolderDialog(const std::string& start,
                                                             const std::string& title) {
  logging::Info("system: select project folder dialog");
  return pickAt({.Title = titleOr(title, "Select project folder"),
                 .Folders = true,
                 .Files = false,
                 .StartDir = start});
}

Error SystemService::RevealInFinder(const std::string& path) {
  return system::RevealInFinder(path, options_.reveal);
}

std::string SystemService::Platform() const {
  return options_.desktop ? options_.desktop->Platform() : "web";
}

std::vector<model::TranslateTarget> SystemService::TranslateTargets() const {
  std::span<const model::TranslateTarget> all = model::TranslateTargets();
  return {all.begin(), all.end()};
}

std::string SystemService::MediaRoot() const {
  return options_.root ? options_.root() : "";
}

Result<std::string> SystemService::ReadImageFile(const std::string& path) {
  // The namespace must be spelled out: the bare name would find this member first and call it
  // again without end.
  return system::ReadImageFile(path);
}

void SystemService::Minimise() {
  if (options_.desktop) options_.desktop->Minimise();
}

void SystemService::Maximise() {
  if (options_.desktop) options_.desktop->Maximise();
}

void SystemService::Close() {
  if (options_.desktop) options_.desktop->Close();
}

}  // namespace zelmar::system
