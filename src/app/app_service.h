// The last-project restore behind AppService, and the service itself.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/project_store.h"

namespace zelmar::app {

// Restores the last project exactly once per process, whoever asks first;
// concurrent callers wait for that one restore and all see its result.
class ProjectLoader {
 public:
  explicit ProjectLoader(store::ProjectStore* store) : store_(store) {}
  // Whether a last project was restored, and the restore's error.
  Result<bool> load(const Context& ctx);

 private:
  store::ProjectStore* store_;
  std::once_flag once_;
  bool had_ = false;  // written once under once_
  Error err_;         // written once under once_
};

// The open project's folder, or empty text when no project is open.
using RootFunc = std::function<std::string()>;
// The OutputPath of every clip that has one, in clip order.
using OutputsFunc = std::function<std::vector<std::string>()>;

RootFunc rootOf(store::ProjectStore* store);
OutputsFunc outputsOf(store::ProjectStore* store);

class AppService {
 public:
  AppService(ProjectLoader* loader, RootFunc root) : loader_(loader), root_(std::move(root)) {}
  // The result of the one last-project restore that start-up already ran.
  Result<bool> LoadLastProject();
  std::string ActiveRoot();

 private:
  ProjectLoader* loader_;
  RootFunc root_;
};

}  // namespace zelmar::app
