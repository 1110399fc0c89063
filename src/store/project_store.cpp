#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/random.h"
#include "base/text.h"
#include "logging/logger.h"
#include "platform/folders.h"
#include "store/internal/canvases.h"
#include "store/internal/file_system.h"
#include "store/internal/job_owner.h"
#include "store/internal/persistence.h"
#include "store/internal/project_store_impl.h"
#include "store/internal/text_rules.h"

namespace zelmar::store {

using internal::ProjectStoreImpl;
namespace {

using model::Clip;
using model::ProjectData;
using model::Script;
using model::StateSnapshot;
using model::SubtitleSegment;
using model::WorkflowState;

class NopEmitter final : public zelmar::Emitter {
 public:
  void Emit(std::string_view, const json::RawJSON&) override {}
};

std::string resolveConfigDir(const std::string& given) {
  if (!given.empty()) return given;
  return platform::UserConfigDir().value_or(std::string());
}

bool intersects(int64_t startA, int64_t endA, int64_t startB, int64_t endB) {
  return startA < endB && startB < endA;
}

}  // namespace

const Error& ErrJobRunning() {
  static const Error err = Error::New("store: a job is already running");
  return err;
}

const Error& ErrNoProject() {
  static const Error err = Error::New("store: no project loaded");
  return err;
}

const Error& ErrNoJob() {
  static const Error err = Error::New("store: no job is running");
  return err;
}

std::unique_ptr<ProjectStore> ProjectStore::New(Deps deps) {
  return ProjectStoreImpl::New(std::move(deps));
}

std::unique_ptr<ProjectStoreImpl> ProjectStoreImpl::New(Deps deps, internal::FileSystem* fs) {
  return std::unique_ptr<ProjectStoreImpl>(new ProjectStoreImpl(std::move(deps), fs));
}

ProjectStoreImpl::ProjectStoreImpl(Deps deps, internal::FileSystem* fs)
    : now_([] { return Time::Now(); }),
      deps_([&] {
        if (!deps.Emitter) deps.Emitter = std::make_shared<NopEmitter>();
        return std::move(deps);
      }()),
      configDir_(resolveConfigDir(deps_.ConfigDir)),
      fs_(fs ? *fs : internal::RealFileSystem()) {}

std::string ProjectStoreImpl::newID() {
  Result<std::string> id = RandomHex(12);
  // The system generator failing leaves nothing safe to name a job with.
  if (!id) {
    logging::Error("store: random source failed", {{"err", id.error()}});
    std::abort();
  }
  return *id;
}

Context ProjectStoreImpl::withJobOwner(const Context& parent) const {
  return WithValue(parent, internal::kJobOwnerKey, this);
}

bool ProjectStoreImpl::ownsJob(const Context& ctx) const {
  const ProjectStoreImpl* const* owner = ctx.Value(internal::kJobOwnerKey);
  return owner && *owner == this;
}

bool ProjectStoreImpl::busyLocked() const {
  return active_ || workflow_.Phase == model::kPhasePresenting;
}

ProjectStoreImpl::FileWork ProjectStoreImpl::fileWork() const {
  uint64_t renderKeys = 0;
  {
    std::lock_guard state(mu_);
    renderKeys = renderKeys_.computed;
  }
  std::lock_guard lock(internal::DigestCacheMutex());
  return {fileCache_.hashes, fileCache_.examinations, renderKeys};
}

// Copies every list, so that no caller shares one with the store.
StateSnapshot ProjectStoreImpl::snapshotLocked() const {
  StateSnapshot s;
  s.Project = project_;
  s.HasProject = hasProject_;
  s.Script = script_;
  s.Clips = clips_;
  s.Workflow = model::NormalizedWorkflow(workflow_);
  return s;
}

void ProjectStoreImpl::replaceLocked(const StateSnapshot& s) {
  project_ = s.Project;
  hasProject_ = s.HasProject;
  script_ = s.Script;
  clips_ = s.Clips;
  workflow_ = s.Workflow;
}

// ---------------------------------------------------------------------------
// Reads

Result<ProjectData> ProjectStoreImpl::GetProject(const Context&) const {
  std::lock_guard lock(mu_);
  if (!hasProject_) return Fail(ErrNoProject());
  return project_;
}

Result<Script> ProjectStoreImpl::GetScript(const Context&) const {
  std::lock_guard lock(mu_);
  return script_;
}

Result<json::List<Clip>> ProjectStoreImpl::GetClips(const Context&) const {
  std::lock_guard lock(mu_);
  return clips_;
}

Result<StateSnapshot> ProjectStoreImpl::GetSnapshot(const Context&) const {
  std::lock_guard lock(mu_);
  StateSnapshot s = snapshotLocked();
  if (s.Clips.empty()) return s;
  std::lock_guard cacheLock(internal::DigestCacheMutex());
  std::string banner = internal::bannerIdentityLocked(&fileCache_, s.Project);
  auto onDisk = [&](const std::string& path) {
    struct stat st;
    ++fileCache_.examinations;
    return ::stat(path.c_str(), &st) == 0;
  };
  const std::vector<ProjectData> onCanvas = internal::canvasProjects(s.Project);
  if (canvasKeys_.size() < onCanvas.size()) canvasKeys_.resize(onCanvas.size());
  for (size_t i = 0; i < s.Clips.size(); ++i) {
    Clip& c = s.Clips[i];
    bool current = !c.OutputPath.empty() && !c.RenderedFingerprint.empty() &&
                   c.RenderedFingerprint ==
                       renderKeys_.Identity(i, s.Workflow.SourceIdentity, banner, c, s.Project) &&
                   onDisk(c.OutputPath);
    for (size_t k = 0; k < c.Canvases.size(); ++k) {
      model::ClipCanvas& cc = c.Canvases[k];
      const bool canvasCurrent =
          k < onCanvas.size() && onCanvas[k].Aspect == model::Aspect{cc.Width, cc.Height} &&
          !cc.OutputPath.empty() && !cc.RenderedFingerprint.empty() &&
          cc.RenderedFingerprint ==
              canvasKeys_[k].Identity(i, s.Workflow.SourceIdentity, banner, c, onCanvas[k]) &&
          onDisk(cc.OutputPath);
      cc.NeedsRender = !canvasCurrent;
      current = current && canvasCurrent;
    }
    c.NeedsRender = !current;
  }
  return s;
}

Result<WorkflowState> ProjectStoreImpl::GetWorkflow(const Context& ctx) const {
  Result<StateSnapshot> s = GetSnapshot(ctx);
  if (!s) return Fail(s.error());
  return std::move(s->Workflow);
}

// ---------------------------------------------------------------------------
// The commit path

json::List<Clip> ProjectStoreImpl::withFingerprints(const StateSnapshot& s) {
  json::List<Clip> clips = s.Clips;
  if (clips.empty()) return clips;
  std::string banner;
  {
    std::lock_guard cacheLock(internal::DigestCacheMutex());
    banner = internal::bannerIdentityLocked(&fileCache_, s.Project);
  }
  const std::vector<ProjectData> onCanvas = internal::canvasProjects(s.Project);
  for (Clip& c : clips) {
    c.NeedsRender = c.OutputPath.empty() || c.RenderedFingerprint.empty() ||
                    c.RenderedFingerprint != internal::renderIdentityWithBanner(
                                                 s.Workflow.SourceIdentity, banner, c, s.Project);
    for (size_t k = 0; k < c.Canvases.size(); ++k) {
      model::ClipCanvas& cc = c.Canvases[k];
      cc.NeedsRender =
          k >= onCanvas.size() || onCanvas[k].Aspect != model::Aspect{cc.Width, cc.Height} ||
          cc.OutputPath.empty() || cc.RenderedFingerprint.empty() ||
          cc.RenderedFingerprint !=
              internal::renderIdentityWithBanner(s.Workflow.SourceIdentity, banner, c, onCanvas[k]);
      c.NeedsRender = c.NeedsRender || cc.NeedsRender;
    }
  }
  return clips;
}

void ProjectStoreImpl::publish(const std::vector<std::string_view>& events,
                               const StateSnapshot& s) {
  const uint64_t r = s.Workflow.Revision;
  zelmar::Emitter* emitter = deps_.Emitter.get();
  for (std::string_view name : events) {
    if (name == "project:updated") {
      EmitRecord(emitter, name, model::StateEvent<ProjectData>{r, s.Project});
    } else if (name == "script:updated") {
      EmitRecord(emitter, name, model::StateEvent<Script>{r, s.Script});
    } else if (name == "clips:updated") {
      EmitRecord(emitter, name, model::StateEvent<json::List<Clip>>{r, withFingerprints(s)});
    }
  }
  EmitRecord(emitter, "workflow:updated", model::StateEvent<WorkflowState>{r, s.Workflow});
}

Error ProjectStoreImpl::commit(const Context& ctx, std::initializer_list<std::string_view> events,
                               const Mutation& mutation, ReviewEdit review) {
  std::lock_guard tx(txMu_);
  return commitTxLocked(ctx, events, mutation, nullptr, review);
}

Error ProjectStoreImpl::commitReviewEdit(const Context& ctx,
                                         std::initializer_list<std::string_view> events,
                                         const Mutation& mutation, ReviewEdit review) {
  return commit(ctx, events, mutation, review);
}

Error ProjectStoreImpl::commitTxLocked(const Context& ctx,
                                       std::initializer_list<std::string_view> events,
                                       const Mutation& mutation, const SwapHook& onSwap,
                                       ReviewEdit review) {
  std::string folder;
  {
    std::lock_guard lock(mu_);
    // A run that presents for review waits for the user, who may edit what
    // it presents; it goes on with the edit.
    const bool reviewing =
        review != ReviewEdit::kNo && !active_ && workflow_.Phase == model::kPhasePresenting &&
        hasProject_ && project_.ReviewBeforeBurnIn &&
        (review == ReviewEdit::kClips || workflow_.Stage == model::kStageExtraction);
    if (busyLocked() && !ownsJob(ctx) && !reviewing) return ErrJobRunning();
    if (hasProject_) folder = project_.OutputDir;
  }
  FolderLock folderLock = lockFolderTxLocked(folder, /*create=*/true);
  Result<bool> tookIn = syncFolderTxLocked(folder);
  if (!tookIn) return tookIn.error();
  StateSnapshot prev;
  {
    std::lock_guard lock(mu_);
    prev = snapshotLocked();
  }
  StateSnapshot working = prev;
  if (Error err = mutation(working)) return err;
  working.Workflow.Revision = prev.Workflow.Revision + 1;
  if (Error err = internal::Persist(fs_, configDir_, prev, working, &written_)) return err;
  if (!working.Project.OutputDir.empty()) {
    noteFolderTxLocked(working.Project.OutputDir, working.Workflow.Revision);
  }
  folderLock.Release();
  {
    std::lock_guard lock(mu_);
    replaceLocked(working);
    if (onSwap) onSwap();
  }
  std::vector<std::string_view> names(events);
  if (*tookIn) {
    // What another process committed is part of this change.
    names = {"project:updated", "script:updated", "clips:updated"};
  }
  bool hasProjectEvent = false;
  for (std::string_view n : names) hasProjectEvent = hasProjectEvent || n == "project:updated";
  if (hasProjectEvent && !*tookIn) {
    auto has = [&](std::string_view n) {
      for (std::string_view e : names) {
        if (e == n) return true;
      }
      return false;
    };
    if (!has("script:updated") && !(working.Script == prev.Script)) {
      names.push_back("script:updated");
    }
    if (!has("clips:updated") && (!(working.Clips == prev.Clips) ||
                                  (!working.Clips.empty() && !(working.Project == prev.Project)))) {
      names.push_back("clips:updated");
    }
  }
  publish(names, working);
  return {};
}

Error ProjectStoreImpl::workflowCommit(const std::function<void(WorkflowState&)>& change) {
  return commit(withJobOwner(Context::Background()), {}, [&](StateSnapshot& working) {
    change(working.Workflow);
    return Error();
  });
}

// ---------------------------------------------------------------------------
// Changes

Error ProjectStoreImpl::SetProject(const Context& ctx, const ProjectData& project) {
  if (Error err = internal::validateExtraCanvases(project)) return err;
  Result<std::string> identity = internal::fileIdentity(&fileCache_, project.VideoPath);
  if (!identity) return identity.error();
  return commit(ctx, {"project:updated"}, [&](StateSnapshot& w) {
    if (w.HasProject) {
      if (w.Project.VideoPath != project.VideoPath || w.Workflow.SourceIdentity != *identity) {
        w.Script = Script{};
        w.Clips = json::List<Clip>();
        // The commit then raises the revision from the previous state's,
        // so the counter never goes back.
        w.Workflow = model::DefaultWorkflowState();
      }
      if (w.Project.TargetTimeSec != project.TargetTimeSec && !w.Clips.empty()) {
        w.Workflow.Splitting.Stale = true;
      }
      if (w.Project.TranslateTo != project.TranslateTo && !w.Script.Segments.empty()) {
        w.Workflow.Extraction.Stale = true;
      }
    }
    w.Project = project;
    w.HasProject = true;
    w.Workflow.SourceIdentity = *identity;
    internal::syncCanvases(w.Clips, w.Project);
    return Error();
  });
}

Error ProjectStoreImpl::SetScript(const Context& ctx, const Script& script) {
  Script copy = script;
  internal::assignSegmentIDs(copy.Segments);
  return commitReviewEdit(
      ctx, {"script:updated"},
      [&](StateSnapshot& w) {
        w.Script = copy;
        w.Workflow.Extraction.Reached = true;
        w.Workflow.Extraction.HasResult = !copy.Segments.empty();
        w.Workflow.Extraction.Stale = false;
        w.Workflow.ExtractionInput = w.Workflow.SourceIdentity;
        if (!w.Clips.empty()) w.Workflow.Splitting.Stale = true;
        return Error();
      },
      ReviewEdit::kScript);
}

namespace {

void setClips(StateSnapshot& w, const json::List<Clip>& clips) {
  w.Clips = clips;
  internal::syncCanvases(w.Clips, w.Project);
  w.Workflow.Splitting.Reached = true;
  w.Workflow.Splitting.HasResult = !clips.empty();
  w.Workflow.Splitting.Stale = false;
  w.Workflow.SplitInput = internal::splitIdentity(w.Script, w.Project.TargetTimeSec);
}

}  // namespace

Error ProjectStoreImpl::SetClips(const Context& ctx, const json::List<Clip>& clips) {
  return commit(ctx, {"clips:updated"}, [&](StateSnapshot& w) {
    setClips(w, clips);
    return Error();
  });
}

Error ProjectStoreImpl::recommitClips(const Context& ctx) {
  return commit(ctx, {"clips:updated"}, [](StateSnapshot& w) {
    json::List<Clip> clips = w.Clips;
    setClips(w, clips);
    return Error();
  });
}

Error ProjectStoreImpl::UpdateClip(const Context& ctx, const Clip& clip) {
  return commit(ctx, {"clips:updated"}, [&](StateSnapshot& w) {
    Clip* stored = nullptr;
    for (Clip& c : w.Clips) {
      if (c.Index == clip.Index) {
        stored = &c;
        break;
      }
    }
    if (!stored) return Error::New("store: clip not found");
    Clip given = clip;
    if (w.Project.ExtraAspects.empty()) {
      given.Canvases = json::List<model::ClipCanvas>();
      if (given.Status == model::kClipDone && stored->Status != model::kClipDone) {
        given.OutputVersion = stored->OutputVersion + 1;
        given.RenderedFingerprint =
            internal::renderIdentity(&fileCache_, w.Workflow.SourceIdentity, given, w.Project);
      }
      if (given.Status == model::kClipFailed && given.OutputPath.empty()) {
        given.OutputPath = stored->OutputPath;
      }
      *stored = std::move(given);
      return Error();
    }
    // With several canvases, a canvas may stay as it is while another one
    // renders: the renderer raises the version of each canvas it rendered.
    const std::string& source = w.Workflow.SourceIdentity;
    if (given.OutputVersion > stored->OutputVersion) {
      given.OutputVersion = stored->OutputVersion + 1;
      given.RenderedFingerprint = internal::renderIdentity(&fileCache_, source, given, w.Project);
    } else {
      given.OutputVersion = stored->OutputVersion;
      given.OutputPath = stored->OutputPath;
      given.RenderedFingerprint = stored->RenderedFingerprint;
    }
    for (model::ClipCanvas& gc : given.Canvases) {
      auto was = std::find_if(stored->Canvases.begin(), stored->Canvases.end(),
                              [&](const model::ClipCanvas& sc) {
                                return sc.Width == gc.Width && sc.Height == gc.Height;
                              });
      const uint64_t storedVersion = was != stored->Canvases.end() ? was->OutputVersion : 0;
      const int k = internal::canvasPosition(w.Project, {gc.Width, gc.Height});
      if (gc.OutputVersion > storedVersion && k >= 0) {
        gc.OutputVersion = storedVersion + 1;
        gc.RenderedFingerprint = internal::renderIdentity(
            &fileCache_, source, given,
            model::ProjectOnCanvas(w.Project, w.Project.ExtraAspects[static_cast<size_t>(k)]));
      } else if (was != stored->Canvases.end()) {
        gc = *was;
      } else {
        model::ClipCanvas fresh;
        fresh.Width = gc.Width;
        fresh.Height = gc.Height;
        gc = std::move(fresh);
      }
    }
    json::List<Clip> one = {std::move(given)};
    internal::syncCanvases(one, w.Project);
    *stored = std::move(one[0]);
    return Error();
  });
}

Error ProjectStoreImpl::UpdateClipContent(const Context& ctx, int64_t index,
                                          const model::ClipEdit& edit) {
  return commitReviewEdit(ctx, {"clips:updated"}, [&](StateSnapshot& w) {
    Clip* clip = nullptr;
    for (Clip& c : w.Clips) {
      if (c.Index == index) {
        clip = &c;
        break;
      }
    }
    if (!clip) return Error::New("store: clip not found");

    int64_t duration = w.Workflow.SourceDurationMs;
    if (duration <= 0 && deps_.Prober) {
      Result<model::MediaInfo> info = deps_.Prober->Probe(ctx, w.Project.VideoPath);
      if (!info) return info.error();
      duration = info->DurationMs;
      w.Workflow.SourceDurationMs = duration;
    }
    if (duration <= 0) {
      return Error::New("store: source duration unavailable; reselect a readable video");
    }
    if (!(0 <= edit.StartMs && edit.StartMs < edit.EndMs && edit.EndMs <= duration)) {
      return Error::New("store: clip must satisfy 0 ≤ start < end ≤ source duration");
    }
    const bool rangeChanged = edit.StartMs != clip->StartMs || edit.EndMs != clip->EndMs;

    json::List<SubtitleSegment> result = json::List<SubtitleSegment>::Empty();
    std::set<std::string, std::less<>> taken;
    for (const SubtitleSegment& seg : edit.Segments) {
      if (TrimSpace(seg.Text).empty() || seg.StartMs < 0 || seg.StartMs >= seg.EndMs ||
          seg.EndMs > duration) {
        return Error::New("store: subtitle has invalid text or source times");
      }
      if (intersects(seg.StartMs, seg.EndMs, edit.StartMs, edit.EndMs)) {
        if (seg.ID.empty()) return Error::New("store: subtitle identity is required");
        if (!taken.insert(seg.ID).second) return Error::New("store: duplicate subtitle identity");
        result.push_back(seg);
      } else if (!rangeChanged) {
        return Error::New("store: subtitle must intersect its clip");
      }
    }
    if (rangeChanged) {
      for (const SubtitleSegment& seg : w.Script.Segments) {
        if (taken.contains(seg.ID)) continue;
        if (!intersects(seg.StartMs, seg.EndMs, edit.StartMs, edit.EndMs)) continue;
        if (intersects(seg.StartMs, seg.EndMs, clip->StartMs, clip->EndMs)) continue;
        taken.insert(seg.ID);
        result.push_back(seg);
      }
    }
    clip->StartMs = edit.StartMs;
    clip->EndMs = edit.EndMs;
    clip->Segments = std::move(result);
    logging::Info("store: clip content saved",
                  {{"index", index}, {"startMs", edit.StartMs}, {"endMs", edit.EndMs}});
    return Error();
  });
}

}  // namespace zelmar::store
