// A project folder shared with other processes: the commit lock around
// every read and write of the project files, and taking in what another
// process committed before changing anything.
#include <sys/stat.h>

#include <algorithm>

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

}  // namespace zelmar::store
