// Opening, creating, saving and closing projects.
#include <errno.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/random.h"
#include "base/text.h"
#include "logging/logger.h"
#include "store/internal/file_system.h"
#include "store/internal/persistence.h"
#include "store/internal/text_rules.h"
#include "store/project_store.h"

namespace zelmar::store {
namespace {

using model::Clip;
using model::ProjectData;
using model::Script;
using model::StateSnapshot;
using model::WorkflowState;

std::string join(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name);
}

// Temporary files of writes that a killed process left behind.
void removeStaleTemps(const std::string& folder) {
  static constexpr std::string_view kNames[] = {internal::kProjectFile, internal::kScriptFile,
                                                internal::kClipsFile, internal::kWorkflowFile,
                                                internal::kCommitFile};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    for (std::string_view known : kNames) {
      std::string prefix = "." + std::string(known) + ".tmp-";
      if (name.starts_with(prefix) && entry.is_regular_file(ec)) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }
}

// The stricter checks of a project.json the user picked by hand.
Error readManifest(internal::FileSystem& fs, const std::string& path) {
  Result<std::string> text = fs.ReadFile(path);
  if (!text) return Errorf("store: reading project manifest: %w", text.error());
  Result<boost::json::value> doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return Error::New("store: project manifest must be a JSON object");
  const boost::json::object& members = doc->get_object();
  for (std::string_view name :
       {"name", "targetTimeSec", "videoPath", "outputDir", "banner", "subtitle", "aspect"}) {
    const boost::json::value* v = members.if_contains(name);
    if (!v || v->is_null()) return Errorf("store: project manifest requires %s", name);
  }
  ProjectData p;
  if (Error err = json::FromValue(*doc, p)) {
    return Errorf("store: invalid project manifest: %w", err);
  }
  if (!internal::IsAbsolutePath(p.OutputDir) ||
      (!p.VideoPath.empty() && !internal::IsAbsolutePath(p.VideoPath)) ||
      (!p.Banner.ImagePath.empty() && !internal::IsAbsolutePath(p.Banner.ImagePath))) {
    return Error::New("store: project paths must be absolute (source and banner may be empty)");
  }
  return {};
}

bool anyRendered(const json::List<Clip>& clips) {
  for (const Clip& c : clips) {
    if (c.Status != model::kClipPending || !c.OutputPath.empty()) return true;
  }
  return false;
}

}  // namespace

Error ProjectStore::loadFolder(const Context&, const std::string& given, bool manifest) {
  Result<std::string> resolved = internal::CleanPath(given);
  if (!resolved) return Errorf("store: resolving %s: %w", given, resolved.error());
  const std::string dir = *resolved;

  std::lock_guard tx(txMu_);
  {
    std::lock_guard lock(mu_);
    if (busyLocked()) return ErrJobRunning();
  }

  // Held through the reads, so that no other process is halfway through a
  // change of the folder while its files are read or repaired.
  FolderLock folderLock = lockFolderTxLocked(dir, /*create=*/false);
  if (Error err = internal::RepairInterrupted(fs_, dir)) return err;
  removeStaleTemps(dir);

  const std::string projectPath = join(dir, internal::kProjectFile);
  if (manifest) {
    if (Error err = readManifest(fs_, projectPath)) return err;
  }
  Result<internal::ReadOutcome<ProjectData>> project =
      internal::ReadJSONFile<ProjectData>(fs_, projectPath);
  if (!project) return project.error();
  bool found = project->found || manifest;
  if (found) model::MigratePlacement(&project->value);

  // A script or clips file that is there but does not decode is skipped
  // with a warning. One that cannot be read at all ends the load: starting
  // without it would write an empty file over the good one at the next commit.
  Script script;
  bool hasScript = false;
  if (Error err =
          internal::readOptional(fs_, join(dir, internal::kScriptFile), script, hasScript)) {
    if (!Is(err, internal::ErrUndecodable())) return err;
    logging::Warn("store: script.json unreadable, starting without script",
                  {{"dir", dir}, {"err", err}});
  }

  json::List<Clip> clips;
  bool hasClips = false;
  if (Error err = internal::readOptional(fs_, join(dir, internal::kClipsFile), clips, hasClips)) {
    if (!Is(err, internal::ErrUndecodable())) return err;
    logging::Warn("store: clips.json unreadable, starting without clips",
                  {{"dir", dir}, {"err", err}});
  }

  Result<internal::ReadOutcome<WorkflowState>> stored =
      internal::ReadJSONFile<WorkflowState>(fs_, join(dir, internal::kWorkflowFile));
  if (!stored) return stored.error();
  folderLock.Release();
  const uint64_t storedRevision = stored->found ? stored->value.Revision : 0;
  WorkflowState workflow;
  if (stored->found) {
    workflow = std::move(stored->value);
  } else {
    workflow = model::DefaultWorkflowState();
    workflow.Extraction.Reached = workflow.Extraction.HasResult = hasScript;
    workflow.Splitting.Reached = workflow.Splitting.HasResult = hasClips;
    workflow.Rendering.Reached = workflow.Rendering.HasResult = anyRendered(clips);
  }

  Result<std::string> identity = internal::fileIdentity(&fileCache_, project->value.VideoPath);
  if (!identity) return identity.error();
  if (!workflow.SourceIdentity.empty() && workflow.SourceIdentity != *identity) {
    script = Script{};
    hasScript = false;
    clips = json::List<Clip>();
    hasClips = false;
    workflow = model::DefaultWorkflowState();
  }
  workflow.SourceIdentity = *identity;
  workflow.Automatic = false;
  workflow.Mode = model::kModeIdle;
  workflow.Phase = model::kPhaseIdle;
  workflow.RunID.clear();
  workflow.JobID.clear();
  workflow.Stage.clear();
  workflow.DraftScript.reset();

  internal::assignSegmentIDs(script.Segments);
  for (Clip& c : clips) {
    for (model::SubtitleSegment& seg : c.Segments) {
      if (!seg.ID.empty()) continue;
      for (const model::SubtitleSegment& s : script.Segments) {
        if (s.StartMs == seg.StartMs && s.EndMs == seg.EndMs) {
          seg.ID = s.ID;
          break;
        }
      }
    }
    internal::assignSegmentIDs(c.Segments);
    if (c.Status == model::kClipRendering) c.Status = model::kClipPending;
  }
  if (!clips.empty() && !workflow.SplitInput.empty() &&
      internal::splitIdentity(script, project->value.TargetTimeSec) != workflow.SplitInput) {
    workflow.Splitting.Stale = true;
  }

  StateSnapshot loaded;
  {
    std::lock_guard lock(mu_);
    uint64_t current = model::NormalizedWorkflow(workflow_).Revision;
    if (current >= workflow.Revision) workflow.Revision = current + 1;
    loaded.Project = found ? std::move(project->value) : ProjectData{};
    loaded.HasProject = found;
    loaded.Script = hasScript ? std::move(script) : Script{};
    loaded.Clips = hasClips ? std::move(clips) : json::List<Clip>();
    loaded.Workflow = std::move(workflow);
    replaceLocked(loaded);
  }
  noteFolderTxLocked(dir, storedRevision);
  if (found) {
    if (Error err = internal::WritePointer(fs_, configDir_, dir)) {
      logging::Warn("store: could not write last-project pointer", {{"err", err}});
    }
  }
  logging::Info("store: loaded project", {{"dir", dir},
                                          {"hasProject", found},
                                          {"hasScript", hasScript},
                                          {"clips", loaded.Clips.size()}});
  publish({"project:updated", "script:updated", "clips:updated"}, loaded);
  return {};
}

Error ProjectStore::OpenProject(const Context& ctx, const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string_view last = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  if (last != internal::kProjectFile) {
    return Error::New("store: select project.json to open a project");
  }
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (folder.empty()) folder = "/";
  return loadFolder(ctx, folder, true);
}

Error ProjectStore::LoadProject(const Context& ctx, const std::string& folder) {
  return loadFolder(ctx, folder, false);
}

Result<bool> ProjectStore::LoadLast(const Context& ctx) {
  if (configDir_.empty()) return false;
  Result<std::string> text = fs_.ReadFile(internal::PointerPath(configDir_));
  if (!text) {
    if (Is(text.error(), ErrNotExist())) return false;
    return Fail(Errorf("store: reading last-project pointer: %w", text.error()));
  }
  std::string dir(internal::TrimPointer(*text));
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    logging::Warn("store: last-project directory missing", {{"dir", dir}});
    return false;
  }
  if (Error err = loadFolder(ctx, dir, false)) return Fail(err);
  return true;
}

Error ProjectStore::NewProject(const Context& ctx) {
  std::lock_guard tx(txMu_);
  uint64_t revision = 0;
  {
    std::lock_guard lock(mu_);
    if (busyLocked()) return ErrJobRunning();
    revision = model::NormalizedWorkflow(workflow_).Revision;
  }
  if (!deps_.ProjectRoot) return Error::New("store: project folder preferences unavailable");

  StateSnapshot blank;
  Error err = deps_.ProjectRoot->WithRoot([&](const std::string& root) -> Error {
    if (ctx.Done()) return ctx.Err();
    if (!internal::IsAbsolutePath(root)) return Error::New("store: project root must be absolute");
    std::string dir;
    for (int attempt = 0;; ++attempt) {
      Result<std::string> suffix = RandomHex(6);
      if (!suffix) return Errorf("store: creating project folder: %w", suffix.error());
      dir = (root.ends_with('/') ? root : root + "/") + "Project-" + *suffix;
      if (::mkdir(dir.c_str(), 0700) == 0) break;
      int saved = errno;
      if (saved != EEXIST || attempt == 9) {
        return Errorf("store: creating project folder: %w", Error::FromErrno("mkdir", dir, saved));
      }
    }
    auto fail = [&](Error cause) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) {
        logging::Warn("store: failed new-project cleanup",
                      {{"dir", dir}, {"error", Error::FromErrno("remove", dir, ec.value())}});
      }
      return cause;
    };
    blank.Project = model::DefaultProjectData(dir);
    blank.HasProject = true;
    blank.Workflow = model::DefaultWorkflowState();
    blank.Workflow.Revision = revision + 1;
    if (Error werr = internal::WriteSnapshot(fs_, dir, blank)) return fail(werr);
    if (ctx.Done()) return fail(ctx.Err());
    if (configDir_.empty()) return fail(Error::New("store: OS user-config directory unavailable"));
    if (Error perr = internal::WritePointer(fs_, configDir_, dir)) return fail(perr);
    std::lock_guard lock(mu_);
    replaceLocked(blank);
    noteFolderTxLocked(dir, blank.Workflow.Revision);
    return {};
  });
  if (err) {
    logging::Warn("store: NewProject failed, previous project retained", {{"error", err}});
    return err;
  }
  publish({"project:updated", "script:updated", "clips:updated"}, blank);
  logging::Info("store: created blank project", {{"dir", blank.Project.OutputDir}});
  return {};
}

Error ProjectStore::SaveAll(const Context&) {
  std::lock_guard tx(txMu_);
  std::string folder;
  {
    std::lock_guard lock(mu_);
    if (!hasProject_ || project_.OutputDir.empty()) return ErrNoProject();
    folder = project_.OutputDir;
  }
  // Saving must not put back what another process has changed since.
  FolderLock folderLock = lockFolderTxLocked(folder, /*create=*/true);
  Result<bool> tookIn = syncFolderTxLocked(folder);
  if (!tookIn) return tookIn.error();
  StateSnapshot s;
  {
    std::lock_guard lock(mu_);
    s = snapshotLocked();
  }
  if (Error err = internal::Persist(fs_, configDir_, s, s)) return err;
  noteFolderTxLocked(folder, s.Workflow.Revision);
  return {};
}

Error ProjectStore::Reset(const Context&) {
  std::lock_guard tx(txMu_);
  {
    std::lock_guard lock(mu_);
    if (busyLocked()) return ErrJobRunning();
  }
  if (Error err = internal::ClearPointer(fs_, configDir_)) {
    logging::Warn("store: close failed, active project retained", {{"error", err}});
    return err;
  }
  StateSnapshot empty;
  {
    std::lock_guard lock(mu_);
    uint64_t revision = model::NormalizedWorkflow(workflow_).Revision;
    empty.Workflow = model::DefaultWorkflowState();
    empty.Workflow.Revision = revision + 1;
    replaceLocked(empty);
  }
  noteFolderTxLocked("", 0);
  publish({"project:updated", "script:updated", "clips:updated"}, empty);
  logging::Info("store: reset, exported files retained");
  return {};
}

}  // namespace zelmar::store
