// A project folder shared with other processes: the commit lock around
// every read and write of the project files, and taking in what another
// process committed before changing anything.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "logging/logger.h"
#include "store/internal/persistence.h"
#include "store/internal/project_store_impl.h"

namespace zelmar::store {

using internal::ProjectStoreImpl;
namespace {

using model::StateSnapshot;
using model::WorkflowState;

std::string join(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name);
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder's stored workflow under this store's job: the fields that
// workflow.json never holds come from `live`. A stage reached here stays
// reached (a launch marks it before its first commit).
WorkflowState merged(WorkflowState stored, const WorkflowState& live) {
  stored.Automatic = live.Automatic;
  stored.RunID = live.RunID;
  stored.JobID = live.JobID;
  stored.Mode = live.Mode;
  stored.Phase = live.Phase;
  stored.Stage = live.Stage;
  stored.Error = live.Error;
  stored.ClipIndex = live.ClipIndex;
  stored.DraftScript = live.DraftScript;
  stored.SourceMissing = live.SourceMissing;
  stored.MovedFrom = live.MovedFrom;
  stored.SetAside = live.SetAside;
  stored.Extraction.Reached = stored.Extraction.Reached || live.Extraction.Reached;
  stored.Splitting.Reached = stored.Splitting.Reached || live.Splitting.Reached;
  stored.Rendering.Reached = stored.Rendering.Reached || live.Rendering.Reached;
  // Events of this store never go back to a lower revision.
  stored.Revision = std::max(stored.Revision, live.Revision);
  return stored;
}

}  // namespace

FolderLock ProjectStoreImpl::lockFolderTxLocked(const std::string& folder,
                                                internal::MissingFolder missing) {
  if (folder.empty()) return {};
  if (missing == internal::MissingFolder::kLeave && !isFolder(folder)) return {};
  // Commits are not cancelled while they wait: the holder writes four small
  // files and lets go.
  Result<FolderLock> lock = FolderLock::Acquire(Context::Background(), CommitLockPath(folder));
  if (!lock) {
    logging::Debug("store: commit lock unavailable", {{"dir", folder}, {"err", lock.error()}});
    return {};
  }
  return std::move(*lock);
}

void ProjectStoreImpl::noteFolderTxLocked(const std::string& folder, uint64_t revision) {
  folder_ = folder;
  folderRevision_ = revision;
}

Result<bool> ProjectStoreImpl::syncFolderTxLocked(const std::string& folder) {
  if (folder.empty() || folder != folder_) return false;
  Result<internal::ReadOutcome<WorkflowState>> stored =
      internal::ReadJSONFile<WorkflowState>(fs_, join(folder, internal::kWorkflowFile));
  if (!stored) return Fail(stored.error());
  if (!stored->found || stored->value.Revision == folderRevision_) return false;

  // Another process committed here, or one died while it did: with the
  // lock held, a change left half done has no writer any more.
  if (Error err = internal::RepairInterrupted(fs_, folder)) return Fail(err);
  StateSnapshot disk;
  bool found = false;
  if (Error err =
          internal::readOptional(fs_, join(folder, internal::kProjectFile), disk.Project, found)) {
    return Fail(err);
  }
  // The folder lost its project; the change writes this store's again.
  if (!found) return false;
  bool hasScript = false;
  bool hasClips = false;
  bool hasWorkflow = false;
  if (Error err = internal::readOptional(fs_, join(folder, internal::kScriptFile), disk.Script,
                                         hasScript)) {
    return Fail(err);
  }
  if (Error err =
          internal::readOptional(fs_, join(folder, internal::kClipsFile), disk.Clips, hasClips)) {
    return Fail(err);
  }
  if (Error err = internal::readOptional(fs_, join(folder, internal::kWorkflowFile), disk.Workflow,
                                         hasWorkflow)) {
    return Fail(err);
  }
  if (!hasWorkflow) return false;
  const uint64_t diskRevision = disk.Workflow.Revision;
  {
    std::lock_guard lock(mu_);
    disk.HasProject = true;
    disk.Workflow = merged(std::move(disk.Workflow), model::NormalizedWorkflow(workflow_));
    replaceLocked(disk);
  }
  noteFolderTxLocked(folder, diskRevision);
  logging::Info("store: took in changes of another process",
                {{"dir", folder}, {"revision", diskRevision}});
  return true;
}

Error ProjectStoreImpl::takeInFolder() {
  std::lock_guard tx(txMu_);
  std::string folder;
  {
    std::lock_guard lock(mu_);
    if (hasProject_) folder = project_.OutputDir;
  }
  FolderLock folderLock = lockFolderTxLocked(folder, internal::MissingFolder::kLeave);
  Result<bool> tookIn = syncFolderTxLocked(folder);
  if (!tookIn) return tookIn.error();
  if (*tookIn) tookInUnpublished_ = true;
  return {};
}

Result<FolderLock> ProjectStoreImpl::lockClip(const Context& ctx, const std::string& folder,
                                              int64_t index) {
  if (folder.empty()) return FolderLock();
  Result<FolderLock> lock = FolderLock::Acquire(ctx, ClipLockPath(folder, index));
  if (lock) return lock;
  if (ctx.Done()) return Fail(ctx.Err());
  // A folder that cannot hold a lock cannot take the render's files either;
  // the render's own failure says why.
  logging::Warn("store: clip lock unavailable", {{"index", index}, {"err", lock.error()}});
  return FolderLock();
}

Error ProjectStoreImpl::renderingElsewhereLocked() const {
  if (!hasProject_ || project_.OutputDir.empty()) return {};
  for (const model::Clip& c : clips_) {
    Result<FolderLock> lock = FolderLock::TryAcquire(ClipLockPath(project_.OutputDir, c.Index));
    if (lock && !lock->Held()) return ErrRenderingElsewhere();
  }
  return {};
}

namespace {

// The clip index of a temporary render folder's name,
// ".render-clip_NNN-XXXXXX"; -1 for any other name.
int64_t renderFolderIndex(std::string_view name) {
  constexpr std::string_view kPrefix = ".render-clip_";
  if (!name.starts_with(kPrefix)) return -1;
  name.remove_prefix(kPrefix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return -1;
  int64_t index = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9' || index > (int64_t{1} << 40)) return -1;
    index = index * 10 + (c - '0');
  }
  return index;
}

}  // namespace

void ProjectStoreImpl::removeAbandonedRenders(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path rendered = fs::path(folder) / "rendered";
  // The main canvas's folder and one folder per extra canvas inside it.
  std::vector<fs::path> places = {rendered};
  for (const fs::directory_entry& e : fs::directory_iterator(rendered, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with('.') && e.is_directory(ec)) places.push_back(e.path());
  }
  for (const fs::path& place : places) {
    for (const fs::directory_entry& e : fs::directory_iterator(place, ec)) {
      const int64_t index = renderFolderIndex(e.path().filename().string());
      if (index < 0) continue;
      // A render holds its clip's lock from before it makes the folder
      // until after it removed it.
      Result<FolderLock> lock = FolderLock::TryAcquire(ClipLockPath(folder, index));
      if (!lock || !lock->Held()) continue;
      std::error_code removeErr;
      fs::remove_all(e.path(), removeErr);
      if (removeErr) {
        logging::Warn("store: removing an abandoned render failed",
                      {{"path", e.path().string()}, {"err", removeErr.message()}});
      } else {
        logging::Info("store: removed an abandoned render", {{"path", e.path().string()}});
      }
    }
  }
}

}  // namespace zelmar::store
