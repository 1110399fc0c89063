/*
 * Restores the last project through a run-once loader, and builds closures that read the open
 * project's folder and output files from the store. The closures query the store at each call and
 * turn its errors into empty results, so the store must outlive them.
 */
#include "app/app_service.h"

#include "logging/logger.h"

namespace zelmar::app {

Result<bool> ProjectLoader::load(const Context& ctx) {
  // The first caller's ctx governs the restore. A failure is kept in err_ and returned to later
  // callers without another attempt.
  std::call_once(once_, [&] {
    Result<bool> r = store_->LoadLast(ctx);
    if (r) {
      had_ = *r;
      logging::Info("startup: last project restore complete", {{"loaded", had_}});
    } else {
      err_ = r.error();
      logging::Error("startup: restoring last project failed; starting fresh", {{"err", err_}});
    }
  });
  if (err_) return Fail(err_);
  return had_;
}

RootFunc rootOf(store::ProjectStore* store) {
  return [store] {
    Result<model::ProjectData> p = store->GetProject(Context::Background());
    return p ? p->OutputDir : std::string();
  };
}

OutputsFunc outputsOf(store::ProjectStore* store) {
  return [store] {
    std::vector<std::string> out;
    Result<json::List<model::Clip>> clips = store->GetClips(Context::Background());
    if (!clips) return out;
    for (const model::Clip& c : *clips) {
      if (!c.OutputPath.empty()) out.push_back(c.OutputPath);
      for (const model::ClipCanvas& canvas : c.Canvases) {
        if (!canvas.OutputPath.empty()) out.push_back(canvas.OutputPath);
      }
    }
    return out;
  };
}

Result<bool> AppService::LoadLastProject() {
  return loader_->load(Context::Background());
}

std::string AppService::ActiveRoot() {
  return root_ ? root_() : std::string();
}

}  // namespace zelmar::app
