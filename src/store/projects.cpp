// Opening, creating, saving and closing projects.
#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/random.h"
#include "base/text.h"
#include "logging/logger.h"
#include "store/internal/canvases.h"
#include "store/internal/file_system.h"
#include "store/internal/identity.h"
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
using model::WorkflowState;

// Moves a whole project between its folder and the store's memory. LoadProject, OpenProject and
// LoadLast meet in loadFolder, which settles the folder, reads its files into a FolderContents,
// repairs that copy with adoptSource and repairClips, and swaps it in. NewProject writes a blank
// project first and swaps it in last, SaveAll writes the current state again, and Reset swaps in
// an empty one. The state is worked on under txMu_, with mu_ taken inside it for short looks and
// swaps, so that order must be kept. Events go out after mu_ is released but while txMu_ is still
// held.
std::string join(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name);
}

// Temporary files of writes that a killed process left behind.
void removeStaleTemps(const std::string& folder) {
  static constexpr std::string_view kNames[] = {internal::kProjectFile, internal::kScriptFile,
                                                internal::kClipsFile, internal::kWorkflowFile,
                                                internal::kCommitFile};
  std::error_code ec;
  // The error code keeps a folder that is missing or cannot be listed from throwing: the iterator
  // then starts at its end and nothing is removed. The cleanup is best effort, so a file that
  // cannot be deleted does not stop a load.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    for (std::string_view known : kNames) {
      // Built by appending: GCC 12 at -O3 takes "." + std::string(known) for
      // an overlapping copy and stops a -Werror build.
      std::string prefix = ".";
      // For project.json the prefix becomes ".project.json.tmp-". Whatever follows it is ignored,
      // so leftovers of several writes of the same file all match, while project.json itself does
      // not.
      prefix += known;
      prefix += ".tmp-";
      if (name.starts_with(prefix) && entry.is_regular_file(ec)) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }
}

// The stricter checks of a project.json the user picked by hand.
Error readManifest(internal::FileSystem& fs, const std::string& path) {
  // The file is judged here and then read again by readFolder, since the decoded value is not
  // handed on. loadFolder holds the folder lock across both reads so that they see the same file.
  Result<std::string> text = fs.ReadFile(path);
  if (!text) return Errorf("store: reading project manifest: %w", text.error());
  Result<boost::json::value> doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return Error::New("store: project manifest must be a JSON object");
  const boost::json::object& members = doc->get_object();
  // Presence is checked on the raw JSON because a decoded struct cannot tell a missing member from
  // one that holds its default. An empty string passes, while null counts as missing. Members
  // outside this list, such as translateTo, may be absent.
  for (std::string_view name :
       {"name", "targetTimeSec", "videoPath", "outputDir", "banner", "subtitle", "aspect"}) {
    const boost::json::value* v = members.if_contains(name);
    if (!v || v->is_null()) return Errorf("store: project manifest requires %s", name);
  }
  ProjectData p;
  if (Error err = json::FromValue(*doc, p)) {
    return Errorf("store: invalid project manifest: %w", err);
  }
  // The output folder must be given, but the video and the banner image may be empty, so those two
  // are tested only when they hold a path. "proj" as outputDir is refused, "" as videoPath is
  // accepted.
  if (!internal::IsAbsolutePath(p.OutputDir) ||
      (!p.VideoPath.empty() && !internal::IsAbsolutePath(p.VideoPath)) ||
      (!p.Banner.ImagePath.empty() && !internal::IsAbsolutePath(p.Banner.ImagePath))) {
    return Error::New("store: project paths must be absolute (source and banner may be empty)");
  }
  return {};
}

// Tells whether any clip has gone beyond pending, which stands in for the rendering flags when
// there is no workflow.json. One clip with an output path is enough, even if its status is
// pending; an empty list gives false.
bool anyRendered(const json::List<Clip>& clips) {
  for (const Clip& c : clips) {
    if (c.Status != model::kClipPending || !c.OutputPath.empty()) return true;
  }
  return false;
}

// A project folder's files as a load reads them, before the store takes them.
struct FolderContents {
  ProjectData project;
  bool hasProject = false;
  Script script;
  bool hasScript = false;
  json::List<Clip> clips;
  bool hasClips = false;
  WorkflowState workflow;
  uint64_t storedRevision = 0;  // workflow.json's, 0 without the file
  // What the load found, for the user.
  json::List<model::SetAsideFile> setAside;
  bool sourceMissing = false;
  std::string movedFrom;
};

// Renames the file `name` of `dir` that could not be read to
// "<name>.unreadable-<UTC time>" (with a number when that is taken), so that
// the next change writes a new file beside it instead of over it.
Result<std::string> keepAside(internal::FileSystem& fs, const std::string& dir,
                              std::string_view name) {
  time_t now = ::time(nullptr);
  struct tm utc;
  char stamp[32] = "";
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = std::string(name) + ".unreadable-" + stamp;
  for (int n = 1; n <= 100; ++n) {
    std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
    struct stat st;
    if (::lstat(join(dir, kept).c_str(), &st) == 0) continue;
    if (Error err = fs.Rename(join(dir, name), join(dir, kept))) {
      return Fail(Errorf("store: keeping %s aside: %w", join(dir, name), err));
    }
    if (Error err = fs.SyncDir(dir)) {
      return Fail(Errorf("store: keeping %s aside: %w", join(dir, name), err));
    }
    return kept;
  }
  return Fail(Errorf("store: keeping %s aside: no free name", join(dir, name)));
}

// Repairs a change that a killed process left half done and removes the
// temporary files of its writes.
Error settleFolder(internal::FileSystem& fs, const std::string& dir) {
  // The interrupted change is dealt with before the temporary files go, and if that fails they are
  // left in place and the load ends.
  if (Error err = internal::RepairInterrupted(fs, dir)) return err;
  removeStaleTemps(dir);
  return {};
}

// Reads the four files of a settled folder. A script or clips file that is
// there but does not decode is kept aside under another name, with a
// warning, and the load goes on without it. One that cannot be read at all
// ends the load. Either way the next commit never writes over it. Without
// workflow.json the stages count as reached where their results are there.
Result<FolderContents> readFolder(internal::FileSystem& fs, const std::string& dir,
                                  internal::ManifestRule manifest) {
  FolderContents f;
  Result<internal::ReadOutcome<ProjectData>> project =
      internal::ReadJSONFile<ProjectData>(fs, join(dir, internal::kProjectFile));
  if (!project) return Fail(project.error());
  f.project = std::move(project->value);
  f.hasProject = project->found || manifest == internal::ManifestRule::kStrict;
  if (f.hasProject) model::MigratePlacement(&f.project);

  auto setAside = [&](std::string_view name, const Error& err, std::string_view warning) -> Error {
    Result<std::string> kept = keepAside(fs, dir, name);
    if (!kept) return kept.error();
    logging::Warn(warning, {{"dir", dir}, {"err", err}, {"keptAs", *kept}});
    f.setAside.push_back({std::string(name), *kept, err.Message()});
    return {};
  };
  if (Error err =
          internal::readOptional(fs, join(dir, internal::kScriptFile), f.script, f.hasScript)) {
    if (!Is(err, internal::ErrUndecodable())) return Fail(err);
    if (Error kept = setAside(internal::kScriptFile, err,
                              "store: script.json unreadable, starting without script")) {
      return Fail(kept);
    }
  }
  if (Error err =
          internal::readOptional(fs, join(dir, internal::kClipsFile), f.clips, f.hasClips)) {
    if (!Is(err, internal::ErrUndecodable())) return Fail(err);
    if (Error kept = setAside(internal::kClipsFile, err,
                              "store: clips.json unreadable, starting without clips")) {
      return Fail(kept);
    }
  }

  Result<internal::ReadOutcome<WorkflowState>> stored =
      internal::ReadJSONFile<WorkflowState>(fs, join(dir, internal::kWorkflowFile));
  if (!stored) return Fail(stored.error());
  if (stored->found) {
    f.storedRevision = stored->value.Revision;
    f.workflow = std::move(stored->value);
  } else {
    f.workflow = model::DefaultWorkflowState();
    f.workflow.Extraction.Reached = f.workflow.Extraction.HasResult = f.hasScript;
    f.workflow.Splitting.Reached = f.workflow.Splitting.HasResult = f.hasClips;
    f.workflow.Rendering.Reached = f.workflow.Rendering.HasResult = anyRendered(f.clips);
  }
  return f;
}

bool isMissing(std::string_view identity) {
  return identity.starts_with(internal::kMissingIdentity);
}

// Takes the source video's identity now: results made from another source
// are dropped, and whatever job or run the stored workflow names is over. A
// source that is not there (renamed, on a disk not mounted) is not another
// source: what was made from it stays, under the identity it was made from,
// until the file is found again.
void adoptSource(FolderContents& f, const std::string& identity) {
  const std::string& stored = f.workflow.SourceIdentity;
  if (isMissing(identity) && !stored.empty() && !isMissing(stored)) {
    f.sourceMissing = true;
    logging::Warn("store: source video missing, keeping script and clips",
                  {{"video", f.project.VideoPath}});
  } else if (!stored.empty() && stored != identity) {
    f.script = Script{};
    f.hasScript = false;
    f.clips = json::List<Clip>();
    f.hasClips = false;
    // The state is no longer the stored one: it takes the next revision, so
    // the counter never goes back, nor a canvas's file version with it.
    const uint64_t revision = f.workflow.Revision;
    f.workflow = model::DefaultWorkflowState();
    f.workflow.Revision = revision + 1;
    f.workflow.SourceIdentity = identity;
  } else {
    f.workflow.SourceIdentity = identity;
  }
  f.workflow = internal::WithoutJob(std::move(f.workflow));
}

// Whether the folder a project names as its own is the folder `dir`.
bool sameFolder(const std::string& stored, const std::string& dir) {
  if (stored.empty() || stored == dir) return true;
  Result<std::string> clean = internal::CleanPath(stored);
  if (clean && *clean == dir) return true;
  struct stat a, b;
  return ::stat(stored.c_str(), &a) == 0 && ::stat(dir.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// A project copied or moved from the folder it names to `dir` is the
// project of `dir`: the paths that lie in its old folder are moved into
// `dir`, and a clip's fingerprint that was current there is made current
// here, since its file came along. Paths outside the old folder stay.
void rebase(internal::FileCache* cache, FolderContents& f, const std::string& dir) {
  std::string old = f.project.OutputDir;
  while (old.size() > 1 && old.ends_with('/')) old.pop_back();
  auto moved = [&](std::string& path) {
    if (path == old) {
      path = dir;
    } else if (path.size() > old.size() && path.starts_with(old) && path[old.size()] == '/') {
      path = dir + path.substr(old.size());
    }
  };
  const ProjectData before = f.project;
  moved(f.project.VideoPath);
  moved(f.project.Banner.ImagePath);
  f.project.OutputDir = dir;
  f.movedFrom = before.OutputDir;

  std::lock_guard lock(internal::DigestCacheMutex());
  const std::string banner = internal::bannerIdentityLocked(cache, f.project);
  const std::string& source = f.workflow.SourceIdentity;
  const std::vector<ProjectData> canvasesBefore = internal::canvasProjects(before);
  const std::vector<ProjectData> canvasesNow = internal::canvasProjects(f.project);
  auto carry = [&](std::string& fingerprint, const Clip& c, const ProjectData& was,
                   const ProjectData& now) {
    if (fingerprint.empty() ||
        fingerprint != internal::renderIdentityWithBanner(source, banner, c, was)) {
      return;
    }
    fingerprint = internal::renderIdentityWithBanner(source, banner, c, now);
  };
  for (Clip& c : f.clips) {
    moved(c.OutputPath);
    carry(c.RenderedFingerprint, c, before, f.project);
    for (size_t k = 0; k < c.Canvases.size(); ++k) {
      model::ClipCanvas& cc = c.Canvases[k];
      moved(cc.OutputPath);
      if (k < canvasesNow.size())
        carry(cc.RenderedFingerprint, c, canvasesBefore[k], canvasesNow[k]);
    }
  }
}

// Gives every cue an identity (a clip's cue takes the script cue with its
// times), puts back to pending a clip whose render was cut off, and marks
// the split stale when the script or target length changed since.
void repairClips(FolderContents& f) {
  // The script goes first: clip cues copy their identity from it below, and a script cue without
  // one would have nothing to give.
  internal::assignSegmentIDs(f.script.Segments);
  for (Clip& c : f.clips) {
    for (model::SubtitleSegment& seg : c.Segments) {
      if (!seg.ID.empty()) continue;
      for (const model::SubtitleSegment& s : f.script.Segments) {
        // Only the times decide, not the text. A clip cue at 0 to 1000 takes the identity of the
        // script cue at 0 to 1000; one at 5000 to 6000 without a partner stays empty here and gets
        // its own from assignSegmentIDs after the loop.
        if (s.StartMs == seg.StartMs && s.EndMs == seg.EndMs) {
          seg.ID = s.ID;
          break;
        }
      }
    }
    internal::assignSegmentIDs(c.Segments);
    if (c.Status == model::kClipRendering) c.Status = model::kClipPending;
  }
  internal::syncCanvases(f.clips, f.project, f.workflow.Revision);
  // Without clips there is no split to be stale, and an empty SplitInput leaves nothing to compare
  // with. The flag is only ever set here, so a split that was stored as stale stays stale.
  if (!f.clips.empty() && !f.workflow.SplitInput.empty() &&
      internal::splitIdentity(f.script, f.project.TargetTimeSec) != f.workflow.SplitInput) {
    f.workflow.Splitting.Stale = true;
  }
}

}  // namespace

Error ProjectStoreImpl::loadFolder(const Context&, const std::string& given,
                                   internal::ManifestRule manifest) {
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
  FolderLock folderLock = lockFolderTxLocked(dir, internal::MissingFolder::kLeave);
  if (Error err = settleFolder(fs_, dir)) return err;
  removeAbandonedRenders(dir);
  if (manifest == internal::ManifestRule::kStrict) {
    if (Error err = readManifest(fs_, join(dir, internal::kProjectFile))) return err;
  }
  Result<FolderContents> contents = readFolder(fs_, dir, manifest);
  if (!contents) return contents.error();
  folderLock.Release();
  FolderContents& f = *contents;
  // The folder opened is the project, wherever its files say it was: a copy
  // must not write into the folder it was copied from.
  std::optional<StateSnapshot> asStored;
  if (f.hasProject && !sameFolder(f.project.OutputDir, dir)) {
    asStored = StateSnapshot{f.project, true, f.script, f.clips, f.workflow};
    rebase(&fileCache_, f, dir);
    logging::Info("store: project opened from another folder, paths moved here",
                  {{"dir", dir}, {"was", f.movedFrom}});
  }
  Result<std::string> identity = internal::fileIdentity(&fileCache_, f.project.VideoPath);
  if (!identity) return identity.error();
  adoptSource(f, *identity);
  repairClips(f);
  if (asStored) f.workflow.Revision = std::max(f.workflow.Revision, f.storedRevision + 1);

  // The loaded state goes in with a revision above the store's, so that the
  // counter never goes back.
  StateSnapshot loaded;
  {
    std::lock_guard lock(mu_);
    uint64_t current = model::NormalizedWorkflow(workflow_).Revision;
    if (current >= f.workflow.Revision) f.workflow.Revision = current + 1;
    f.workflow.SourceMissing = f.sourceMissing;
    f.workflow.MovedFrom = f.movedFrom;
    f.workflow.SetAside = std::move(f.setAside);
    loaded.Project = f.hasProject ? std::move(f.project) : ProjectData{};
    loaded.HasProject = f.hasProject;
    loaded.Script = f.hasScript ? std::move(f.script) : Script{};
    loaded.Clips = f.hasClips ? std::move(f.clips) : json::List<Clip>();
    loaded.Workflow = std::move(f.workflow);
    replaceLocked(loaded);
  }
  uint64_t folderRevision = f.storedRevision;
  if (asStored) {
    // Written now, so that the move is told once: the next load finds the
    // project at home. The folder may have changed since it was read.
    FolderLock again = lockFolderTxLocked(dir, internal::MissingFolder::kLeave);
    Result<internal::ReadOutcome<WorkflowState>> now =
        internal::ReadJSONFile<WorkflowState>(fs_, join(dir, internal::kWorkflowFile));
    Error err = !now ? now.error()
                : now->value.Revision != f.storedRevision
                    ? Error::New("store: the folder changed while it was opened")
                    : internal::Persist(fs_, configDir_, *asStored, loaded);
    if (err) {
      logging::Warn("store: could not write the moved project", {{"dir", dir}, {"err", err}});
    } else {
      folderRevision = loaded.Workflow.Revision;
    }
  }
  noteFolderTxLocked(dir, folderRevision);
  if (loaded.HasProject) {
    if (Error err = internal::WritePointer(fs_, configDir_, dir)) {
      logging::Warn("store: could not write last-project pointer", {{"err", err}});
    }
  }
  logging::Info("store: loaded project", {{"dir", dir},
                                          {"hasProject", loaded.HasProject},
                                          {"hasScript", f.hasScript},
                                          {"clips", loaded.Clips.size()}});
  publish({"project:updated", "script:updated", "clips:updated"}, loaded);
  return {};
}

Error ProjectStoreImpl::OpenProject(const Context& ctx, const std::string& path) {
  // "/a/b/project.json" gives the folder "/a/b", a bare "project.json" gives "." and
  // "/project.json" gives "/". With a slash at the end the last part is empty, so the path is
  // refused. The comparison respects case.
  size_t slash = path.find_last_of('/');
  std::string_view last = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  if (last != internal::kProjectFile) {
    return Error::New("store: select project.json to open a project");
  }
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (folder.empty()) folder = "/";
  return loadFolder(ctx, folder, internal::ManifestRule::kStrict);
}

Error ProjectStoreImpl::LoadProject(const Context& ctx, const std::string& folder) {
  return loadFolder(ctx, folder, internal::ManifestRule::kAsStored);
}

Result<bool> ProjectStoreImpl::LoadLast(const Context& ctx) {
  if (configDir_.empty()) return false;
  Result<std::string> text = fs_.ReadFile(internal::PointerPath(configDir_));
  if (!text) {
    // No pointer file is the normal state of a first start and gives false. Any other read failure
    // is reported, so that a damaged configuration is not mistaken for a first start.
    if (Is(text.error(), ErrNotExist())) return false;
    return Fail(Errorf("store: reading last-project pointer: %w", text.error()));
  }
  std::string dir(internal::TrimPointer(*text));
  if (dir.empty()) return false;
  struct stat st;
  // A folder that was moved or deleted, or a pointer that names a plain file, is logged and gives
  // false, so that the start goes on without a project. The pointer is left as it is.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    logging::Warn("store: last-project directory missing", {{"dir", dir}});
    return false;
  }
  if (Error err = loadFolder(ctx, dir, internal::ManifestRule::kAsStored)) return Fail(err);
  return true;
}

Error ProjectStoreImpl::NewProject(const Context& ctx) {
  std::lock_guard tx(txMu_);
  uint64_t revision = 0;
  {
    std::lock_guard lock(mu_);
    if (busyLocked()) return ErrJobRunning();
    // Still the current revision when the blank state goes in below, because changes need txMu_,
    // which is held throughout.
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
      // mkdir both tests the name and claims it, so two processes cannot end up with the same
      // folder. Only a name already in use is tried again, with a fresh suffix, up to ten attempts
      // in all; other failures, such as a missing root, end at once.
      if (::mkdir(dir.c_str(), 0700) == 0) break;
      int saved = errno;
      if (saved != EEXIST || attempt == 9) {
        return Errorf("store: creating project folder: %w", Error::FromErrno("mkdir", dir, saved));
      }
    }
    // From here on a failure has to go through this helper, or the new folder would stay behind.
    // It hands back the original cause; trouble with the removal is only logged.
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
    // Files first, then the pointer, then memory: the steps that can fail come before the swap, so
    // the previous project is still open if one does. The second look at ctx is the last chance to
    // cancel, before the pointer names the new folder.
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

Error ProjectStoreImpl::SaveAll(const Context&) {
  std::lock_guard tx(txMu_);
  std::string folder;
  {
    std::lock_guard lock(mu_);
    if (!hasProject_ || project_.OutputDir.empty()) return ErrNoProject();
    folder = project_.OutputDir;
  }
  // Saving must not put back what another process has changed since.
  FolderLock folderLock = lockFolderTxLocked(folder, internal::MissingFolder::kCreate);
  // The snapshot is taken after this call, so that it includes what the call took in from the
  // folder; an earlier one would write old data over it. A running job does not stop a save.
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

Error ProjectStoreImpl::Reset(const Context&) {
  std::lock_guard tx(txMu_);
  {
    std::lock_guard lock(mu_);
    if (busyLocked()) return ErrJobRunning();
  }
  // The one step that can fail comes first. If memory were emptied before it, a failure would
  // leave no open project while the pointer still named one.
  if (Error err = internal::ClearPointer(fs_, configDir_)) {
    logging::Warn("store: close failed, active project retained", {{"error", err}});
    return err;
  }
  StateSnapshot empty;
  {
    std::lock_guard lock(mu_);
    uint64_t revision = model::NormalizedWorkflow(workflow_).Revision;
    empty.Workflow = model::DefaultWorkflowState();
    // The counter goes on from the old value rather than restarting, so that the empty state
    // counts as newer than the one it replaces.
    empty.Workflow.Revision = revision + 1;
    replaceLocked(empty);
  }
  noteFolderTxLocked("", 0);
  publish({"project:updated", "script:updated", "clips:updated"}, empty);
  logging::Info("store: reset, exported files retained");
  return {};
}

}  // namespace zelmar::store
