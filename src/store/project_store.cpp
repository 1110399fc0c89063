/*
 * Carries each change of the project state through one path: check that the store is free, lock
 * the project folder, take in what another process wrote there, change a working copy, persist it,
 * swap it in and emit events. The setters check their input and describe the change; commit,
 * commitClip and commitClips hand it to that path and differ in how much of the state is copied.
 * Reads take mu_ but not txMu_, so the file writing of a commit does not hold them up. Whether a
 * clip needs a render is worked out on the way out, by comparing its stored fingerprint with one
 * computed from the present inputs; snapshots also look for the files, events do not.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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
#include "store/internal/words.h"

namespace zelmar::store {

using internal::ProjectStoreImpl;
namespace {

using model::Clip;
using model::ProjectData;
using model::Script;
using model::StateSnapshot;
using model::SubtitleSegment;
using model::WorkflowState;

// Installed by the constructor when the caller brings no emitter, so that deps_.Emitter is set for
// the life of the store.
class NopEmitter final : public zelmar::Emitter {
 public:
  void Emit(std::string_view, const json::RawJSON&) override {}
};

// A given folder wins over the platform's. When the platform has none to offer the result is empty
// rather than an error, so constructing a store does not fail here.
std::string resolveConfigDir(const std::string& given) {
  if (!given.empty()) return given;
  return platform::UserConfigDir().value_or(std::string());
}

// The ranges are half open: 0 to 1000 and 1000 to 2000 do not intersect, because 1000 < 1000 is
// false, while 0 to 1001 and 1000 to 2000 do.
bool intersects(int64_t startA, int64_t endA, int64_t startB, int64_t endB) {
  return startA < endB && startB < endA;
}

// Whether files exist, as stat(2) would tell (symbolic links followed). A
// file is looked up by its name inside its folder, each folder opened once:
// the clips of a project share a few (one per canvas), and the walk of the
// folder's path is most of what a look-up costs.
class ExistenceProbe {
 public:
  ExistenceProbe() = default;
  // A copy would close the same descriptors a second time.
  ExistenceProbe(const ExistenceProbe&) = delete;
  ExistenceProbe& operator=(const ExistenceProbe&) = delete;
  ~ExistenceProbe() {
    for (const Folder& f : folders_) {
      // A folder that failed to open is kept in the list as -1 and has nothing to close.
      if (f.fd >= 0) ::close(f.fd);
    }
  }

  // Splits the path at its last slash: "/out/wide/a.mp4" is looked up as "a.mp4" in the folder
  // "/out/wide".
  bool Exists(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Paths that do not split into a folder and a name take the plain look-up: no slash at all, a
    // file directly under the root, or a trailing slash.
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return statOK(path);
    const int fd = folderFd(std::string_view(path.data(), slash));
    if (fd < 0) return statOK(path);
    // Without AT_SYMLINK_NOFOLLOW the call follows links as stat does, so a dangling link counts
    // as missing. AT_EACCESS makes it judge by the effective user, again like stat.
    return ::faccessat(fd, path.c_str() + slash + 1, F_OK, AT_EACCESS) == 0;
  }

 private:
  static constexpr size_t kMaxFolders = 16;  // beyond them, plain look-ups
  struct Folder {
    std::string path;
    int fd;  // -1: could not be opened
  };

  // Whatever the reason stat fails for, the file counts as not there.
  static bool statOK(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  // A linear search is enough for so short a list. A failed open is remembered too, so a missing
  // folder is tried once and its files then go through statOK.
  int folderFd(std::string_view folder) {
    for (const Folder& f : folders_) {
      if (f.path == folder) return f.fd;
    }
    // The limit bounds the descriptors held open at once; a seventeenth folder gets -1 and its
    // files the plain look-up.
    if (folders_.size() == kMaxFolders) return -1;
    std::string path(folder);
    // O_PATH gives a handle good for look-ups without read permission on the folder itself, and
    // O_CLOEXEC keeps it out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    folders_.push_back({std::move(path), fd});
    return fd;
  }

  std::vector<Folder> folders_;
};

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, so it does not depend
// on the order in which globals are initialised. The error functions that follow work the same
// way.
const Error& ErrResultsCurrent() {
  static const Error err =
      Error::New("store: results are already current; use the screen's recalculation actions");
  return err;
}

// What a change gets while the store is busy, unless its context owns the job or it is an edit the
// review admits.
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

const Error& ErrRenderingElsewhere() {
  static const Error err = Error::New("store: another process is rendering this project");
  return err;
}

std::unique_ptr<ProjectStore> ProjectStore::New(Deps deps) {
  return ProjectStoreImpl::New(std::move(deps));
}

// The constructor is private, which std::make_unique could not reach. `fs` is not owned and must
// outlive the store.
std::unique_ptr<ProjectStoreImpl> ProjectStoreImpl::New(Deps deps, internal::FileSystem* fs) {
  return std::unique_ptr<ProjectStoreImpl>(new ProjectStoreImpl(std::move(deps), fs));
}

// Members are initialised in the order the class declares them: configDir_ reads deps_, so deps_
// must stay declared before it. deps_ is const, hence the default emitter is filled in before the
// move.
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

// Stores the address of this store under the owner key. ownsJob compares that address, so a
// context made by another store does not pass the busy check here.
Context ProjectStoreImpl::withJobOwner(const Context& parent) const {
  return WithValue(parent, internal::kJobOwnerKey, this);
}

bool ProjectStoreImpl::ownsJob(const Context& ctx) const {
  // The look-up gives a pointer to the stored pointer, null when the context carries no owner, so
  // both levels are tested.
  const ProjectStoreImpl* const* owner = ctx.Value(internal::kJobOwnerKey);
  return owner && *owner == this;
}

// Presenting counts as busy although no job runs, so that what is being presented does not change
// underneath; changeTxLocked makes the exceptions.
bool ProjectStoreImpl::busyLocked() const {
  return active_ || workflow_.Phase == model::kPhasePresenting;
}

// The two locks are taken one after the other, not nested, so the counts may come from slightly
// different moments.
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
  StateSnapshot s = state_;
  // Only the copy is normalised here; state_ keeps the workflow as it was set until the next
  // commit normalises it in place.
  s.Workflow = model::NormalizedWorkflow(std::move(s.Workflow));
  return s;
}

// Assigns into state_ rather than replacing the object, because workflow_, project_, script_,
// clips_ and hasProject_ are references into it. Caller holds txMu_ and mu_.
void ProjectStoreImpl::replaceLocked(const StateSnapshot& s) {
  state_ = s;
}

// ---------------------------------------------------------------------------
// Reads

Result<ProjectData> ProjectStoreImpl::GetProject(const Context&) const {
  std::lock_guard lock(mu_);
  // A missing project is an error here, whereas GetScript and GetClips return whatever the state
  // holds.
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

// Fills in the render flags on a copy of the state. A clip is current when its main output and
// each of its extra canvases are, so one stale canvas is enough to set NeedsRender for the whole
// clip.
Result<StateSnapshot> ProjectStoreImpl::GetSnapshot(const Context&) const {
  std::lock_guard lock(mu_);
  StateSnapshot s = snapshotLocked();
  if (s.Clips.empty()) return s;
  // Taken after mu_, as the lock order demands. It guards fileCache_, which serves the banner's
  // identity and counts the look-ups below.
  std::lock_guard cacheLock(internal::DigestCacheMutex());
  std::string banner = internal::bannerIdentityLocked(&fileCache_, s.Project);
  ExistenceProbe outputs;
  auto onDisk = [&](const std::string& path) {
    ++fileCache_.examinations;
    return outputs.Exists(path);
  };
  const std::vector<ProjectData> onCanvas = internal::canvasProjects(s.Project);
  // The list grows and is not shrunk, so a cache stays usable when canvases are removed and added
  // again. Position k is used below only after k was checked against the project's canvases.
  if (canvasKeys_.size() < onCanvas.size()) canvasKeys_.resize(onCanvas.size());
  for (size_t i = 0; i < s.Clips.size(); ++i) {
    Clip& c = s.Clips[i];
    // The tests run from cheap to dear: an empty path or fingerprint, or one that no longer
    // matches, settles the answer before the disk is asked.
    const bool mainCurrent =
        !c.OutputPath.empty() && !c.RenderedFingerprint.empty() &&
        c.RenderedFingerprint ==
            renderKeys_.Identity(i, s.Workflow.SourceIdentity, banner, c, s.Project) &&
        onDisk(c.OutputPath);
    bool current = mainCurrent;
    for (size_t k = 0; k < c.Canvases.size(); ++k) {
      model::ClipCanvas& cc = c.Canvases[k];
      // Position and size must both agree with the project. If the project's canvases were
      // reordered, a clip's canvas that still lies at its old position counts as out of date.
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
    // Set only with extra canvases; without them NeedsRender already speaks for the main output
    // alone.
    if (!c.Canvases.empty()) c.MainNeedsRender = !mainCurrent;
  }
  return s;
}

Result<WorkflowState> ProjectStoreImpl::GetWorkflow(const Context& ctx) const {
  // Taking it from a snapshot gives the workflow in its normalised form.
  Result<StateSnapshot> s = GetSnapshot(ctx);
  if (!s) return Fail(s.error());
  return std::move(s->Workflow);
}

// ---------------------------------------------------------------------------
// The commit path

ProjectStoreImpl::RenderFlags ProjectStoreImpl::fingerprintRule(const StateSnapshot& s) {
  // The comparison of GetSnapshot without the look at the disk, so a deleted output file goes
  // unnoticed here and shows in the next snapshot.
  RenderFlags flags;
  if (s.Clips.empty()) return flags;
  flags.clips.resize(s.Clips.size());
  flags.mains.resize(s.Clips.size());
  // Needed although the caller holds txMu_: readers use the render key caches under mu_ alone. The
  // mutex is not recursive, so the caller must not hold mu_.
  std::lock_guard lock(mu_);
  std::lock_guard cacheLock(internal::DigestCacheMutex());
  const std::string banner = internal::bannerIdentityLocked(&fileCache_, s.Project);
  const std::vector<ProjectData> onCanvas = internal::canvasProjects(s.Project);
  if (canvasKeys_.size() < onCanvas.size()) canvasKeys_.resize(onCanvas.size());
  for (size_t i = 0; i < s.Clips.size(); ++i) {
    const Clip& c = s.Clips[i];
    const bool mainNeeds =
        c.OutputPath.empty() || c.RenderedFingerprint.empty() ||
        c.RenderedFingerprint !=
            renderKeys_.Identity(i, s.Workflow.SourceIdentity, banner, c, s.Project);
    bool needs = mainNeeds;
    for (size_t k = 0; k < c.Canvases.size(); ++k) {
      const model::ClipCanvas& cc = c.Canvases[k];
      const bool canvasNeeds =
          k >= onCanvas.size() || onCanvas[k].Aspect != model::Aspect{cc.Width, cc.Height} ||
          cc.OutputPath.empty() || cc.RenderedFingerprint.empty() ||
          cc.RenderedFingerprint !=
              canvasKeys_[k].Identity(i, s.Workflow.SourceIdentity, banner, c, onCanvas[k]);
      // A flat list across the clips: with two canvases on each clip, the first canvas of the
      // second clip is entry 2. A reader must walk clips and canvases in this same order.
      flags.canvases.push_back(canvasNeeds);
      needs = needs || canvasNeeds;
    }
    flags.clips[i] = needs;
    flags.mains[i] = mainNeeds;
  }
  return flags;
}

namespace {

// `c` in its JSON form with NeedsRender written as `needsRender`: the bytes
// of json::Encode of a copy with the flag set, without the copy.
void appendClipNeeding(std::string& out, const Clip& c, bool needsRender) {
  out += '{';
  bool first = true;
  // Calls the inner function for each field in the order JsonFields lists them, since the comma
  // fold evaluates from left to right.
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = c.*(field.member);
              auto put = [&](const auto& value) {
                // Tested before the comma is written, so an omitted field leaves no stray comma
                // behind.
                if (field.omit == json::Omit::kEmpty && json::IsEmpty(value)) return;
                if (!first) out += ',';
                first = false;
                out += '"';
                out += field.name;
                out += "\":";
                json::Append(out, value);
              };
              if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, bool>) {
                // The member pointer is compared inside the bool branch because pointers to
                // members of other types could not be compared with it. The flag is exchanged
                // before the omit test, which therefore sees the new value.
                put(field.member == &Clip::NeedsRender ? needsRender : member);
              } else {
                put(member);
              }
            }(),
            ...);
      },
      Clip::JsonFields());
  out += '}';
}

// The encoding of a clip, `item`, with NeedsRender written as `needsRender`;
// false when `item` does not look like one. Only the clip's version (a
// number) and fingerprint (a string, where every quote is escaped) come
// before the flag, so the first `,"needsRender":` is the flag's own.
bool appendItemNeeding(std::string& out, std::string_view item, bool needsRender) {
  constexpr std::string_view kKey = R"(,"needsRender":)";
  const size_t key = item.find(kKey);
  if (key == std::string_view::npos) return false;
  const size_t at = key + kKey.size();
  const std::string_view rest = item.substr(at);
  // The length of the stored literal, to be skipped after copying; 0 means neither literal follows
  // the key.
  const size_t stored = rest.starts_with("true") ? 4 : rest.starts_with("false") ? 5 : 0;
  if (stored == 0) return false;
  // Nothing is written to `out` before this point, so after a false return the caller can encode
  // the clip itself at the same place.
  out.append(item.substr(0, at));
  out += needsRender ? "true" : "false";
  out.append(rest.substr(stored));
  return true;
}

}  // namespace

const json::RawJSON& ProjectStoreImpl::clipsEventTxLocked(
    const StateSnapshot& s, const std::vector<std::string>* clipItems) {
  std::string& out = clipsEvent_.text;
  out.clear();
  const uint64_t r = s.Workflow.Revision;
  if (s.Clips.empty()) {
    // Without clips there are no flags to set, and the general encoder decides how an empty list
    // is written.
    json::Append(out, model::StateEvent<json::List<Clip>>{r, s.Clips});
    return clipsEvent_;
  }
  // Encodings are matched to clips by position, so a list of another length is of no use and each
  // clip is encoded afresh.
  if (clipItems && clipItems->size() != s.Clips.size()) clipItems = nullptr;
  const RenderFlags flags = fingerprintRule(s);
  if (clipItems) {
    // An estimate that spares repeated growth: 64 bytes for the envelope, then each encoding and
    // its comma. Three encodings of 500 bytes reserve 64 + 3 × 501 = 1567.
    size_t bytes = 64;
    for (const std::string& item : *clipItems) bytes += item.size() + 1;
    internal::ReserveWithRoom(out, bytes);
  }
  out += R"({"revision":)";
  json::Append(out, r);
  out += R"(,"data":[)";
  // Runs through flags.canvases across the clips. Clips without extra canvases add no entries
  // there, so skipping them keeps it in step.
  size_t canvas = 0;
  for (size_t i = 0; i < s.Clips.size(); ++i) {
    const Clip& c = s.Clips[i];
    if (i > 0) out += ',';
    if (c.Canvases.empty()) {
      // A rendering clip is stored as pending: its event says what it is.
      if (clipItems && c.Status != model::kClipRendering &&
          appendItemNeeding(out, (*clipItems)[i], flags.clips[i])) {
        continue;
      }
      // Also reached when there are no ready encodings, or the flag was not found in this one.
      appendClipNeeding(out, c, flags.clips[i]);
      continue;
    }
    // The flags of the extra canvases are nested deeper: such a clip is
    // copied.
    Clip flagged = c;
    flagged.NeedsRender = flags.clips[i];
    flagged.MainNeedsRender = flags.mains[i];
    for (model::ClipCanvas& cc : flagged.Canvases) cc.NeedsRender = flags.canvases[canvas++];
    json::Append(out, flagged);
  }
  out += "]}";
  return clipsEvent_;
}

void ProjectStoreImpl::publish(const std::vector<std::string_view>& events, const StateSnapshot& s,
                               const std::vector<std::string>* clipItems) {
  // The events of one commit share its revision and go out in commit order, because the caller
  // still holds txMu_. For the same reason an emitter must not start a change from within Emit: it
  // would wait for that lock for ever.
  const uint64_t r = s.Workflow.Revision;
  zelmar::Emitter* emitter = deps_.Emitter.get();
  for (std::string_view name : events) {
    if (name == "project:updated") {
      EmitRecord(emitter, name, model::StateEvent<ProjectData>{r, s.Project});
    } else if (name == "script:updated") {
      EmitRecord(emitter, name, model::StateEvent<Script>{r, s.Script});
    } else if (name == "clips:updated") {
      if (emitter) emitter->Emit(name, clipsEventTxLocked(s, clipItems));
    }
  }
  // Sent last and for each commit, even when `events` is empty or names something not known above.
  EmitRecord(emitter, "workflow:updated", model::StateEvent<WorkflowState>{r, s.Workflow});
}

Error ProjectStoreImpl::commit(const Context& ctx, std::initializer_list<std::string_view> events,
                               const Mutation& mutation, ReviewEdit review) {
  // Held until the events are out, so changes from several threads are made and announced one
  // after another.
  std::lock_guard tx(txMu_);
  return commitTxLocked(ctx, events, mutation, nullptr, review);
}

Error ProjectStoreImpl::commitReviewEdit(const Context& ctx,
                                         std::initializer_list<std::string_view> events,
                                         const Mutation& mutation, ReviewEdit review) {
  return commit(ctx, events, mutation, review);
}

Error ProjectStoreImpl::commitClip(const Context& ctx, int64_t index, const ClipChange& change,
                                   ReviewEdit review) {
  std::lock_guard tx(txMu_);
  return changeTxLocked(ctx, {"clips:updated"}, Scope{.clip = &change, .clipIndex = index}, nullptr,
                        review);
}

Error ProjectStoreImpl::commitClips(const Context& ctx, const ClipsChange& change) {
  std::lock_guard tx(txMu_);
  return changeTxLocked(ctx, {"clips:updated"}, Scope{.clips = &change}, nullptr, ReviewEdit::kNo);
}

Error ProjectStoreImpl::commitTxLocked(const Context& ctx,
                                       std::initializer_list<std::string_view> events,
                                       const Mutation& mutation, const SwapHook& onSwap,
                                       ReviewEdit review) {
  return changeTxLocked(ctx, events, Scope{.mutation = &mutation}, onSwap, review);
}

Error ProjectStoreImpl::commitWorkflowTxLocked(const Context& ctx, const WorkflowChange& change,
                                               const SwapHook& onSwap) {
  // Names no events of its own; "workflow:updated" follows from publish.
  return changeTxLocked(ctx, {}, Scope{.workflow = &change}, onSwap, ReviewEdit::kNo);
}

// An error up to and including Persist leaves the change unmade in memory; what the folder sync
// took in stays. The change functions and Persist run without mu_, so reads go on meanwhile, but a
// change function must not start another commit, since txMu_ is held.
Error ProjectStoreImpl::changeTxLocked(const Context& ctx,
                                       std::initializer_list<std::string_view> events,
                                       const Scope& scope, const SwapHook& onSwap,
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
    // A review edit gets through only while no job is active: once the run has gone on to its next
    // job, the same edit is refused.
    if (busyLocked() && !ownsJob(ctx) && !reviewing) return ErrJobRunning();
    if (hasProject_) folder = project_.OutputDir;
  }
  // Taken before the look at the folder and kept until the files are written, so that no other
  // process can commit between the two and be overwritten.
  FolderLock folderLock = lockFolderTxLocked(folder, internal::MissingFolder::kCreate);
  Result<bool> tookIn = syncFolderTxLocked(folder);
  if (!tookIn) return tookIn.error();
  if (std::exchange(tookInUnpublished_, false)) *tookIn = true;
  const StateSnapshot& prev = state_;  // this thread holds txMu_: nobody writes it
  // A change of a narrower scope copies only what it may change; the new
  // state names the rest of the store's state as it is.
  size_t clipAt = 0;
  if (scope.clip) {
    // Searched after the sync, which may have replaced the clips, and by Index, which need not
    // equal the position in the list.
    auto found = std::find_if(prev.Clips.begin(), prev.Clips.end(),
                              [&](const Clip& c) { return c.Index == scope.clipIndex; });
    if (found == prev.Clips.end()) return Error::New("store: clip not found");
    clipAt = static_cast<size_t>(found - prev.Clips.begin());
  }
  StateSnapshot working;
  Clip clip;
  {
    std::lock_guard lock(mu_);
    // Normalised in place (every reader sees it normalised anyway), so that
    // the state itself is the state before the change.
    workflow_ = model::NormalizedWorkflow(std::move(workflow_));
    // In the narrower scopes the parts of `working` not copied here stay empty; they must not be
    // read from it, and the new state names them from `prev` instead.
    if (scope.mutation) {
      working = state_;
    } else {
      working.Workflow = workflow_;
      if (scope.clips) working.Clips = prev.Clips;
      if (scope.clip) clip = prev.Clips[clipAt];
    }
  }
  if (scope.workflow) {
    (*scope.workflow)(working.Workflow);
  } else if (scope.clips) {
    if (Error err = (*scope.clips)(ClipsWork{prev, working.Clips, working.Workflow})) return err;
  } else if (scope.clip) {
    if (Error err = (*scope.clip)(ClipWork{prev, clip, working.Workflow})) return err;
  } else if (Error err = (*scope.mutation)(working)) {
    return err;
  }
  // Set after the change, whatever the change did to the counter: when SetProject resets the
  // workflow at revision 41, the commit still makes 42.
  working.Workflow.Revision = prev.Workflow.Revision + 1;
  // Puts the new state together from changed and unchanged parts. For a single clip it is given
  // the stored list together with the position and the clip that takes its place.
  const internal::StateParts changed =
      scope.mutation ? internal::StateParts(working)
      : scope.clip
          ? internal::StateParts(prev.Project, prev.HasProject, prev.Script, prev.Clips, clipAt,
                                 clip, working.Workflow)
          : internal::StateParts(prev.Project, prev.HasProject, prev.Script,
                                 scope.clips ? working.Clips : prev.Clips, working.Workflow);
  // Written before the swap, so a failed write leaves memory on the old state and nothing is
  // announced.
  if (Error err = internal::Persist(fs_, configDir_, prev, changed, &written_)) return err;
  if (!changed.Project.OutputDir.empty()) {
    // Remembers this revision as the store's own, or the next sync would take it for another
    // process's commit.
    noteFolderTxLocked(changed.Project.OutputDir, working.Workflow.Revision);
  }
  // The encodings of the new clips, when this change has just written them.
  const std::vector<std::string>* clipItems =
      !changed.Project.OutputDir.empty() && written_.folder == changed.Project.OutputDir &&
              written_.revision == working.Workflow.Revision
          ? &written_.clipItems
          : nullptr;
  // Let go as soon as the files are written, so other processes do not wait for the swap and the
  // events. If one commits right away, the next change finds it in its sync.
  folderLock.Release();
  {
    // `prev` refers to state_ and so means the new state after this block. Swapping instead of
    // assigning keeps the old values in `working` for the comparison below and frees them outside
    // the lock.
    std::lock_guard lock(mu_);
    if (scope.mutation) {
      std::swap(state_, working);
    } else {
      std::swap(workflow_, working.Workflow);
      if (scope.clips) std::swap(state_.Clips, working.Clips);
      // clipAt still fits: the list in state_ has not changed since the search, as txMu_ was held
      // throughout.
      if (scope.clip) std::swap(state_.Clips[clipAt], clip);
    }
    // Run under the same hold of mu_ as the swap, so no reader sees the new state without what the
    // hook sets. The hook must not lock mu_ itself.
    if (onSwap) onSwap();
  }
  // From here on the state is the new one and `before` the old (its
  // workflow alone after a change of a narrower scope).
  const StateSnapshot& next = state_;
  const StateSnapshot& before = working;
  std::vector<std::string_view> names(events);
  if (*tookIn) {
    // What another process committed is part of this change.
    names = {"project:updated", "script:updated", "clips:updated"};
  }
  bool hasProjectEvent = false;
  for (std::string_view n : names) hasProjectEvent = hasProjectEvent || n == "project:updated";
  // Limited to full changes because only then does `before` hold the whole old state to compare
  // with. After a sync the three names are already there.
  if (hasProjectEvent && !*tookIn && scope.mutation) {
    auto has = [&](std::string_view n) {
      for (std::string_view e : names) {
        if (e == n) return true;
      }
      return false;
    };
    // Covers changes that follow from the project, as when SetProject drops the script because
    // another video was chosen.
    if (!has("script:updated") && !(next.Script == before.Script)) {
      names.push_back("script:updated");
    }
    // Clips are sent again even when they are equal but the project differs: their render flags
    // depend on the project's settings, and the receiver would otherwise keep old ones.
    if (!has("clips:updated") && (!(next.Clips == before.Clips) ||
                                  (!next.Clips.empty() && !(next.Project == before.Project)))) {
      names.push_back("clips:updated");
    }
  }
  publish(names, next, clipItems);
  return {};
}

Error ProjectStoreImpl::workflowCommit(const WorkflowChange& change) {
  std::lock_guard tx(txMu_);
  // A background context rather than the job's own, so that cancelling the job does not reach this
  // commit; the owner mark gets it past the busy check.
  return commitWorkflowTxLocked(withJobOwner(Context::Background()), change, nullptr);
}

// ---------------------------------------------------------------------------
// Changes

namespace {

// Whether FFmpeg reads `path` as a picture, as a banner must be.
Error CheckBanner(const Context& ctx, Prober& prober, const std::string& path) {
  // Not a regular file, it could hold the probe for ever (a pipe).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Errorf("store: the banner is not an image FFmpeg can read: %s: not a file", path);
  }
  Result<model::MediaInfo> info = prober.Probe(ctx, path);
  if (!info) {
    // A cancelled probe is reported as the cancellation, not as a fault of the picture.
    if (ctx.Done()) return ctx.Err();
    return Errorf("store: the banner is not an image FFmpeg can read: %s: %w", path, info.error());
  }
  // A file can be probed without error and still have no picture, such as a sound recording.
  if (info->Width <= 0 || info->Height <= 0) {
    return Errorf("store: the banner is not an image FFmpeg can read: %s: no picture", path);
  }
  return {};
}

}  // namespace

// The probe and the source's identity are obtained before the commit takes its locks, as both may
// be slow. What depends on the stored project is decided inside the change, on the state as it is
// then.
Error ProjectStoreImpl::SetProject(const Context& ctx, const ProjectData& project) {
  if (Error err = internal::validateExtraCanvases(project)) return err;
  // 0 is the default size, as in projects written before the bounds.
  if (int64_t px = project.Subtitle.FontSizePx;
      px != 0 && (px < model::kMinFontSizePx || px > model::kMaxFontSizePx)) {
    return Errorf("store: subtitle.fontSizePx must be from %d to %d pixels, not %d",
                  model::kMinFontSizePx, model::kMaxFontSizePx, px);
  }
  // A banner that cannot be read would fail every render, so it is refused
  // when chosen; the project's own is not looked at again.
  if (const std::string& banner = project.Banner.ImagePath; !banner.empty() && deps_.Prober) {
    bool chosen;
    {
      std::lock_guard lock(mu_);
      // An empty path or a store without a prober skips the check altogether; otherwise it runs
      // for the first project or a changed path.
      chosen = !hasProject_ || project_.Banner.ImagePath != banner;
    }
    if (chosen) {
      if (Error err = CheckBanner(ctx, *deps_.Prober, banner)) return err;
    }
  }
  Result<std::string> identity = internal::fileIdentity(&fileCache_, project.VideoPath);
  if (!identity) return identity.error();
  const bool missing = identity->starts_with(internal::kMissingIdentity);
  return commit(ctx, {"project:updated"}, [&](StateSnapshot& w) {
    // Read before the workflow may be reset to its defaults below, since syncCanvases needs the
    // revision the project had.
    const uint64_t revision = w.Workflow.Revision;
    std::string source = *identity;
    if (w.HasProject) {
      // A video that is not there is not another source: what was made from
      // the one known stays, under its identity, until a file of that
      // identity is found, wherever it lies.
      const std::string& known = w.Workflow.SourceIdentity;
      // With a known source A whose file is gone, the project keeps A, its script and its clips,
      // and is marked missing.
      const bool stillMissing =
          missing && !known.empty() && !known.starts_with(internal::kMissingIdentity);
      // The file of identity A has turned up again, perhaps under another path, so the difference
      // in path must not clear anything. A file of identity B is not `found` and goes on to the
      // reset.
      const bool found = !missing && w.Workflow.SourceMissing && source == known;
      if (stillMissing) {
        source = known;
      } else if (!found && (w.Project.VideoPath != project.VideoPath || known != source)) {
        // A different path alone is enough to get here when the source was not marked missing,
        // even if the content is the same; RelocateSource is the way to move the path and keep the
        // work.
        w.Script = Script{};
        w.Clips = json::List<Clip>();
        // The commit then raises the revision from the previous state's,
        // so the counter never goes back.
        w.Workflow = model::DefaultWorkflowState();
      }
      w.Workflow.SourceMissing = stillMissing;
      // Compared before w.Project is replaced below. After a reset there are no clips or cues
      // left, so nothing is marked stale for work that is gone.
      if (w.Project.TargetTimeSec != project.TargetTimeSec && !w.Clips.empty()) {
        w.Workflow.Splitting.Stale = true;
      }
      if (w.Project.TranslateTo != project.TranslateTo && !w.Script.Segments.empty()) {
        w.Workflow.Extraction.Stale = true;
      }
    }
    w.Project = project;
    w.HasProject = true;
    w.Workflow.SourceIdentity = source;
    // Comes after the new project is in place, because the clips' canvases are fitted to it.
    internal::syncCanvases(w.Clips, w.Project, revision);
    return Error();
  });
}

// Points the project at its own video in another place and keeps script and clips. The identity is
// computed first, but compared within the commit, against the source the project has by then.
Error ProjectStoreImpl::RelocateSource(const Context& ctx, const std::string& videoPath) {
  if (!internal::IsAbsolutePath(videoPath)) {
    return Error::New("store: project paths must be absolute (source and banner may be empty)");
  }
  Result<std::string> identity = internal::fileIdentity(&fileCache_, videoPath);
  if (!identity) return identity.error();
  if (identity->starts_with(internal::kMissingIdentity)) {
    return Errorf("store: no such file: %s", videoPath);
  }
  return commit(ctx, {"project:updated"}, [&](StateSnapshot& w) {
    if (!w.HasProject) return ErrNoProject();
    // Another video would not match the script and clips made from this one.
    if (*identity != w.Workflow.SourceIdentity) {
      return Error::New("store: the file is not the project's source video");
    }
    w.Project.VideoPath = videoPath;
    w.Workflow.SourceMissing = false;
    return Error();
  });
}

Error ProjectStoreImpl::SetScript(const Context& ctx, const Script& script) {
  return storeScript(ctx, script, WordsFrom::kStore);
}

// Prepares the cues once outside the commit and looks up the stored words inside it, where the
// script is the one being replaced, including what another process wrote.
Error ProjectStoreImpl::storeScript(const Context& ctx, const Script& script, WordsFrom words) {
  Script copy = script;
  // Words the store does not take must not shape the new cues' identities.
  if (words == WordsFrom::kStore) internal::DropWords(copy.Segments);
  for (SubtitleSegment& seg : copy.Segments) model::FitWords(seg);
  // Must come before the commit: TakeStoredWords finds a cue's stored words by its ID.
  internal::assignSegmentIDs(copy.Segments);
  return commitReviewEdit(
      ctx, {"script:updated"},
      [&](StateSnapshot& w) {
        // A second copy, since whether `copy` has cues is still read below after this one has been
        // moved away.
        Script next = copy;
        if (words == WordsFrom::kStore) {
          internal::TakeStoredWords(next.Segments, {w.Script.Segments});
        }
        w.Script = std::move(next);
        w.Workflow.Extraction.Reached = true;
        w.Workflow.Extraction.HasResult = !copy.Segments.empty();
        w.Workflow.Extraction.Stale = false;
        // Records the source this script now belongs to.
        w.Workflow.ExtractionInput = w.Workflow.SourceIdentity;
        // Existing clips were split from the script that has just been replaced.
        if (!w.Clips.empty()) w.Workflow.Splitting.Stale = true;
        return Error();
      },
      ReviewEdit::kScript);
}

namespace {

// Makes `clips` the result of the splitting stage and records the script and target length they
// count as split from. The parameter is a value, so a caller may move w.clips itself into it.
void setClips(const ProjectStoreImpl::ClipsWork& w, json::List<Clip> clips) {
  w.clips = std::move(clips);
  internal::syncCanvases(w.clips, w.before.Project, w.workflow.Revision);
  w.workflow.Splitting.Reached = true;
  w.workflow.Splitting.HasResult = !w.clips.empty();
  w.workflow.Splitting.Stale = false;
  w.workflow.SplitInput = internal::splitIdentity(w.before.Script, w.before.Project.TargetTimeSec);
}

}  // namespace

Error ProjectStoreImpl::SetClips(const Context& ctx, const json::List<Clip>& clips) {
  return storeClips(ctx, clips, WordsFrom::kStore);
}

Error ProjectStoreImpl::storeClips(const Context& ctx, const json::List<Clip>& clips,
                                   WordsFrom words) {
  return commitClips(ctx, [&](const ClipsWork& w) {
    json::List<Clip> next = clips;
    for (Clip& c : next) {
      // The stages bring their own words, which are only fitted to the cues' times; what a user
      // sends is replaced by stored words instead.
      if (words == WordsFrom::kCaller) {
        for (SubtitleSegment& seg : c.Segments) model::FitWords(seg);
        continue;
      }
      auto was = std::find_if(w.clips.begin(), w.clips.end(),
                              [&](const Clip& stored) { return stored.Index == c.Index; });
      std::span<const SubtitleSegment> stored;
      if (was != w.clips.end()) stored = was->Segments;
      // The clip's own cues are searched before the script's, so words already fitted to this clip
      // win. For an index the store does not hold, `stored` is empty and the script alone is
      // searched.
      internal::TakeStoredWords(c.Segments, {stored, w.before.Script.Segments});
    }
    // w.clips has to stay as stored until here, because the search above reads it for each clip.
    setClips(w, std::move(next));
    return Error();
  });
}

// Moves the clips out and back through setClips: they get their canvases fitted and the splitting
// stage loses its stale mark.
Error ProjectStoreImpl::recommitClips(const Context& ctx) {
  return commitClips(ctx, [](const ClipsWork& w) {
    setClips(w, std::move(w.clips));
    return Error();
  });
}

// Takes a clip as its render reported it. Without extra canvases the status tells whether it was
// rendered; with them the version of each canvas does, because one may finish while another stays
// as it was.
Error ProjectStoreImpl::UpdateClip(const Context& ctx, const Clip& clip) {
  return commitClip(ctx, clip.Index, [&](const ClipWork& w) {
    Clip* stored = &w.clip;
    const ProjectData& project = w.before.Project;
    Clip given = clip;
    if (project.ExtraAspects.empty()) {
      given.Canvases = json::List<model::ClipCanvas>();
      // Only the step into "done" counts as a new render: a pending clip at version 3 comes out at
      // 4 with a fresh fingerprint, while one already done keeps the values given.
      if (given.Status == model::kClipDone && stored->Status != model::kClipDone) {
        given.OutputVersion = stored->OutputVersion + 1;
        given.RenderedFingerprint =
            internal::renderIdentity(&fileCache_, w.workflow.SourceIdentity, given, project);
      }
      // A failed render that names no file leaves the earlier output in place.
      if (given.Status == model::kClipFailed && given.OutputPath.empty()) {
        given.OutputPath = stored->OutputPath;
      }
      *stored = std::move(given);
      return Error();
    }
    // With several canvases, a canvas may stay as it is while another one
    // renders: the renderer raises the version of each canvas it rendered.
    const std::string& source = w.workflow.SourceIdentity;
    // A higher version is a signal, not a value to store: 7 reported over a stored 3 becomes 4.
    // Otherwise path, version and fingerprint stay as stored, whatever was given.
    if (given.OutputVersion > stored->OutputVersion) {
      given.OutputVersion = stored->OutputVersion + 1;
      given.RenderedFingerprint = internal::renderIdentity(&fileCache_, source, given, project);
    } else {
      given.OutputVersion = stored->OutputVersion;
      given.OutputPath = stored->OutputPath;
      given.RenderedFingerprint = stored->RenderedFingerprint;
    }
    for (model::ClipCanvas& gc : given.Canvases) {
      // Matched by size, since the reported canvases may be in another order than the stored ones.
      auto was = std::find_if(stored->Canvases.begin(), stored->Canvases.end(),
                              [&](const model::ClipCanvas& sc) {
                                return sc.Width == gc.Width && sc.Height == gc.Height;
                              });
      const int k = internal::canvasPosition(project, {gc.Width, gc.Height});
      // A canvas the store does not hold starts afresh, without what was reported for it.
      if (was == stored->Canvases.end()) {
        gc = internal::freshCanvas(gc.Width, gc.Height, w.workflow.Revision);
      } else if (gc.OutputVersion > was->OutputVersion && k >= 0) {
        gc.OutputVersion = was->OutputVersion + 1;
        // The fingerprint is taken with the project turned to this canvas, matching what
        // GetSnapshot later compares it with.
        gc.RenderedFingerprint = internal::renderIdentity(
            &fileCache_, source, given,
            model::ProjectOnCanvas(project, project.ExtraAspects[static_cast<size_t>(k)]));
      } else {
        // Not rendered, or no longer among the project's canvases (k is negative): the stored
        // record stands.
        gc = *was;
      }
    }
    // syncCanvases works on a list, so the clip passes through a list of one.
    json::List<Clip> one = {std::move(given)};
    internal::syncCanvases(one, project, w.workflow.Revision);
    *stored = std::move(one[0]);
    return Error();
  });
}

// Checks the whole edit before touching the clip; one bad cue refuses it all.
Error ProjectStoreImpl::UpdateClipContent(const Context& ctx, int64_t index,
                                          const model::ClipEdit& edit) {
  return commitClip(
      ctx, index,
      [&](const ClipWork& w) {
        Clip* clip = &w.clip;
        int64_t duration = w.workflow.SourceDurationMs;
        // Probed only while the length is unknown. The result goes into the workflow with this
        // commit, so later edits need no probe.
        if (duration <= 0 && deps_.Prober) {
          Result<model::MediaInfo> info = deps_.Prober->Probe(ctx, w.before.Project.VideoPath);
          if (!info) return info.error();
          duration = info->DurationMs;
          w.workflow.SourceDurationMs = duration;
        }
        if (duration <= 0) {
          return Error::New("store: source duration unavailable; reselect a readable video");
        }
        // With a source of 60000 ms, 0 to 60000 is accepted, while 60000 to 60001 or an empty
        // range such as 500 to 500 is refused.
        if (!(0 <= edit.StartMs && edit.StartMs < edit.EndMs && edit.EndMs <= duration)) {
          return Error::New("store: clip must satisfy 0 ≤ start < end ≤ source duration");
        }
        // Worked out now, because the clip's times are overwritten further down.
        const bool rangeChanged = edit.StartMs != clip->StartMs || edit.EndMs != clip->EndMs;

        json::List<SubtitleSegment> result = json::List<SubtitleSegment>::Empty();
        // Serves twice: it refuses an identity sent two times, and later keeps a cue of the script
        // from being added beside the user's version of it.
        std::set<std::string, std::less<>> taken;
        for (const SubtitleSegment& seg : edit.Segments) {
          // Times are checked against the source, not the clip, so a cue may reach over the clip's
          // edge. Cues that will be dropped below must pass as well.
          if (TrimSpace(seg.Text).empty() || seg.StartMs < 0 || seg.StartMs >= seg.EndMs ||
              seg.EndMs > duration) {
            return Error::New("store: subtitle has invalid text or source times");
          }
          if (intersects(seg.StartMs, seg.EndMs, edit.StartMs, edit.EndMs)) {
            if (seg.ID.empty()) return Error::New("store: subtitle identity is required");
            if (!taken.insert(seg.ID).second)
              return Error::New("store: duplicate subtitle identity");
            result.push_back(seg);
          } else if (!rangeChanged) {
            // With an unchanged range a cue outside it is a mistake. When the range changes such
            // cues just fall away: trimming a clip from 0–10 s to 0–5 s drops the one at 6–7 s.
            return Error::New("store: subtitle must intersect its clip");
          }
        }
        // Done before the script's cues are added, as those are stored cues already and bring
        // their own words.
        internal::TakeStoredWords(result, {clip->Segments, w.before.Script.Segments});
        if (rangeChanged) {
          for (const SubtitleSegment& seg : w.before.Script.Segments) {
            if (taken.contains(seg.ID)) continue;
            if (!intersects(seg.StartMs, seg.EndMs, edit.StartMs, edit.EndMs)) continue;
            // Only cues new to the clip are added. Growing 10–20 s to 10–25 s brings in one at
            // 21–23 s, but one at 19.5–20.5 s already touched the old range: if the edit lacks it,
            // the user removed it, and it stays out.
            if (intersects(seg.StartMs, seg.EndMs, clip->StartMs, clip->EndMs)) continue;
            taken.insert(seg.ID);
            result.push_back(seg);
          }
        }
        // Changed only now, since the loop above still needs the old range.
        clip->StartMs = edit.StartMs;
        clip->EndMs = edit.EndMs;
        clip->Segments = std::move(result);
        logging::Info("store: clip content saved",
                      {{"index", index}, {"startMs", edit.StartMs}, {"endMs", edit.EndMs}});
        return Error();
      },
      ReviewEdit::kClips);
}

}  // namespace zelmar::store
