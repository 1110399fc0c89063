#include "store/internal/persistence.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include "logging/logger.h"

namespace zelmar::store::internal {
namespace {

std::string_view prefixOf(WriteTexts texts) {
  return texts == WriteTexts::kStore ? "store: " : "";
}

std::string join(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name);
}

// Removes `path` and makes the removal durable. `unlinked` tells whether the
// entry is gone, which matters when only the folder flush failed.
Error removeDurably(FileSystem& fs, const std::string& folder, const std::string& path,
                    bool* unlinked) {
  *unlinked = false;
  if (Error err = fs.Remove(path)) {
    if (!Is(err, ErrNotExist())) return err;
  }
  *unlinked = true;
  return fs.SyncDir(folder);
}

// Puts `s` back into `folder`. A state without a project is put back by
// removing the project files: writing it would leave a project of zero
// values (with no folder to commit to) where there was none.
Error restoreSnapshot(FileSystem& fs, const std::string& folder, const model::StateSnapshot& s) {
  if (s.HasProject) return WriteSnapshot(fs, folder, s);
  for (std::string_view name : {kProjectFile, kScriptFile, kClipsFile, kWorkflowFile}) {
    if (Error err = fs.Remove(join(folder, name)); err && !Is(err, ErrNotExist())) return err;
  }
  return fs.SyncDir(folder);
}

}  // namespace

Error WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data,
                      WriteTexts texts) {
  return WriteFileAtomic(fs, path, std::span<const std::string_view>(&data, 1), texts);
}

Error WriteFileAtomic(FileSystem& fs, const std::string& path,
                      std::span<const std::string_view> pieces, WriteTexts texts) {
  std::string_view p = prefixOf(texts);
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (folder.empty()) folder = "/";
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  if (Error err = fs.MkdirAll(folder, 0755)) {
    return Errorf(std::string(p) + "creating %s: %w", folder, err);
  }
  Result<TempFile> tmp = fs.CreateTemp(folder, "." + name + ".tmp-");
  if (!tmp) return Errorf(std::string(p) + "creating temp file in %s: %w", folder, tmp.error());
  bool open = true;
  bool renamed = false;
  auto cleanup = [&] {
    // The first failure is the one returned.
    if (open) fs.Close(*tmp).IgnoreError();
    if (!renamed) fs.Remove(tmp->path).IgnoreError();
  };
  if (Error err = pieces.size() == 1 ? fs.Write(*tmp, pieces[0]) : fs.WritePieces(*tmp, pieces)) {
    cleanup();
    return Errorf(std::string(p) + "writing %s: %w", tmp->path, err);
  }
  if (Error err = fs.Sync(*tmp)) {
    cleanup();
    return Errorf(std::string(p) + "syncing %s: %w", tmp->path, err);
  }
  open = false;
  if (Error err = fs.Close(*tmp)) {
    cleanup();
    return Errorf(std::string(p) + "closing %s: %w", tmp->path, err);
  }
  if (Error err = fs.Rename(tmp->path, path)) {
    cleanup();
    return Errorf(std::string(p) + "renaming into %s: %w", path, err);
  }
  renamed = true;
  // The rename survives a crash of the machine only once the folder is flushed.
  if (Error err = fs.SyncDir(folder)) {
    return Errorf(std::string(p) + "syncing %s: %w", folder, err);
  }
  return {};
}

Error WriteJSONBytes(FileSystem& fs, const std::string& path, std::string_view encoded) {
  return WriteJSONBytes(fs, path, std::span<const std::string_view>(&encoded, 1));
}

Error WriteJSONBytes(FileSystem& fs, const std::string& path,
                     std::span<const std::string_view> encoded) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t bytes = 0;
  for (std::string_view piece : encoded) bytes += piece.size();
  if (bytes == 0) return Errorf("store: marshaling %s: produced no data", name);
  if (Error err = WriteFileAtomic(fs, path, encoded, WriteTexts::kStore)) return err;
  logging::Info("store: wrote", {{"path", path}, {"bytes", bytes}});
  return {};
}

model::WorkflowState WithoutJob(model::WorkflowState w) {
  w.Automatic = false;
  w.Mode = model::kModeIdle;
  w.Phase = model::kPhaseIdle;
  w.RunID.clear();
  w.JobID.clear();
  w.Stage.clear();
  w.DraftScript.reset();
  return w;
}

model::WorkflowState StoredWorkflow(model::WorkflowState w) {
  w = WithoutJob(std::move(w));
  w.Error.clear();
  w.ClipIndex = -1;
  // What a load found is found again by the next.
  w.SourceMissing = false;
  w.MovedFrom.clear();
  w.SetAside = json::List<model::SetAsideFile>();
  return w;
}

model::Clip StoredClip(model::Clip c) {
  if (c.Status == model::kClipRendering) c.Status = std::string(model::kClipPending);
  return c;
}

Error WriteSnapshot(FileSystem& fs, const std::string& folder, const model::StateSnapshot& s) {
  if (folder.empty()) return {};
  if (Error err = WriteJSONAtomic(fs, join(folder, kProjectFile), s.Project)) return err;
  if (Error err = WriteJSONAtomic(fs, join(folder, kScriptFile), s.Script)) return err;
  json::List<model::Clip> clips = s.Clips;
  for (model::Clip& c : clips) c = StoredClip(std::move(c));
  if (Error err = WriteJSONAtomic(fs, join(folder, kClipsFile), clips)) return err;
  return WriteJSONAtomic(fs, join(folder, kWorkflowFile), StoredWorkflow(s.Workflow));
}

std::string PointerPath(const std::string& configDir) {
  if (configDir.empty()) return {};
  return configDir + "/zelmar/" + std::string(kPointerFile);
}

std::string_view TrimPointer(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

Error WritePointer(FileSystem& fs, const std::string& configDir, const std::string& folder) {
  if (configDir.empty()) return {};
  std::string trimmed(TrimPointer(folder));
  if (Error err = WriteFileAtomic(fs, PointerPath(configDir), trimmed + "\n", WriteTexts::kPlain)) {
    return Errorf("store: writing last-project pointer: %w", err);
  }
  return {};
}

Error ClearPointer(FileSystem& fs, const std::string& configDir) {
  if (configDir.empty()) return {};
  std::string path = PointerPath(configDir);
  if (Error err = fs.Remove(path); err && !Is(err, ErrNotExist())) {
    return Errorf("store: clearing last-project pointer: %w", err);
  }
  return {};
}

namespace {

// The file as it is on disk now, if it is the one `f` describes.
bool stillWritten(const std::string& path, const WrittenFiles::File& f) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_dev == f.dev && st.st_ino == f.ino && st.st_size == f.size &&
         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == f.mtimeNs &&
         static_cast<size_t>(st.st_size) == f.encoded.size();
}

bool noteWritten(const std::string& path, WrittenFiles::File& f) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// One project file of a change: its path, the encoding the folder holds (when
// known), whether that is also the new content, and the new encoding.
struct Part {
  std::string path;
  const WrittenFiles::File* old = nullptr;  // what the folder holds, when known
  bool unchanged = false;                   // the new content is old->encoded
  std::string encoded;                      // the new content otherwise
  std::string_view bytes() const { return unchanged ? old->encoded : encoded; }
};

template <class T>
Part partOf(const std::string& folder, std::string_view name, const WrittenFiles::File* known,
            const T& prevValue, const T& nextValue) {
  Part p;
  p.path = join(folder, name);
  if (known && stillWritten(p.path, *known)) p.old = known;
  // The very same value (a part a change kept) needs no comparison.
  p.unchanged = p.old && (&prevValue == &nextValue || json::SameJSON(prevValue, nextValue));
  if (!p.unchanged) p.encoded = json::Encode(nextValue, known ? known->encoded.size() : 0);
  return p;
}

// The clips part: like partOf, with clips.json put together from the
// encoding of each clip, where a clip that did not change keeps the one the
// folder holds. `items` holds those of `prevValue` (or nothing) and
// receives those of the new clips; `buffer` lends its memory to the new
// encoding. The bytes equal json::Encode of the new clips in their stored
// form (StoredClip).
Part clipsPartOf(const std::string& folder, const WrittenFiles::File* known,
                 const json::List<model::Clip>& prevValue, const StateParts& next,
                 std::vector<std::string>& items, std::string& buffer) {
  const json::List<model::Clip>& nextValue = next.Clips;
  Part p;
  p.path = join(folder, kClipsFile);
  if (known && stillWritten(p.path, *known)) p.old = known;
  const bool reuse = p.old && items.size() == prevValue.size() &&
                     prevValue.IsNil() == nextValue.IsNil() && prevValue.size() == nextValue.size();
  if (!reuse) items.clear();
  // The very same list, but for the one clip a change replaced: the others
  // need no comparison.
  const bool sameList = &prevValue == &nextValue;
  if (reuse && sameList && !next.ChangedClip) {
    p.unchanged = true;
    return p;
  }
  bool same = reuse;
  items.resize(nextValue.size());
  size_t bytes = 2;
  for (size_t i = 0; i < nextValue.size(); ++i) {
    const model::Clip& c = next.ClipAt(i);
    const bool kept =
        reuse && ((sameList && &c == &prevValue[i]) || json::SameJSON(prevValue[i], c));
    if (!kept) {
      items[i] = c.Status == model::kClipRendering ? json::Encode(StoredClip(c), items[i].size())
                                                   : json::Encode(c, items[i].size());
      same = false;
    }
    bytes += items[i].size() + 1;
  }
  p.unchanged = same;
  if (same) return p;
  if (nextValue.IsNil()) {
    p.encoded = "null";
    return p;
  }
  p.encoded = std::move(buffer);
  p.encoded.clear();
  ReserveWithRoom(p.encoded, bytes);
  p.encoded += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) p.encoded += ',';
    p.encoded += items[i];
  }
  p.encoded += ']';
  return p;
}

// The record of `prev`, its bytes those of json::Encode(prev): the
// encodings of its files (when all are at hand) between the record's own
// punctuation, written as they are rather than copied into one buffer.
class Record {
 public:
  Record(const model::StateSnapshot& prev, const std::string* project, const std::string* script,
         const std::string* clips) {
    if (!project || !script || !clips) {
      whole_ = json::Encode(prev);
      pieces_[0] = whole_;
      count_ = 1;
      return;
    }
    workflow_ = json::Encode(prev.Workflow);
    const std::string_view pieces[] = {R"({"project":)",
                                       *project,
                                       R"(,"hasProject":)",
                                       prev.HasProject ? "true" : "false",
                                       R"(,"script":)",
                                       *script,
                                       R"(,"clips":)",
                                       *clips,
                                       R"(,"workflow":)",
                                       workflow_,
                                       "}"};
    std::copy(std::begin(pieces), std::end(pieces), pieces_.begin());
    count_ = std::size(pieces);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::span<const std::string_view> pieces() const { return {pieces_.data(), count_}; }

 private:
  std::string whole_, workflow_;
  std::array<std::string_view, 11> pieces_;
  size_t count_ = 0;
};

}  // namespace

Error Persist(FileSystem& fs, const std::string& configDir, const model::StateSnapshot& prev,
              const StateParts& next, WrittenFiles* written) {
  const std::string& folder = next.Project.OutputDir;
  if (folder.empty()) return {};
  const std::string record = join(folder, kCommitFile);

  // What the folder is known to hold: the files of `prev`, as last written.
  const bool known = written && prev.HasProject && written->folder == folder &&
                     written->revision == prev.Workflow.Revision &&
                     prev.Project.OutputDir == folder;
  // The clip encodings of the folder's clips.json, taken over by this change.
  std::vector<std::string> items;
  if (known) items = std::move(written->clipItems);
  std::string unkept;
  Part parts[4] = {
      partOf(folder, kProjectFile, known ? &written->project : nullptr, prev.Project, next.Project),
      partOf(folder, kScriptFile, known ? &written->script : nullptr, prev.Script, next.Script),
      clipsPartOf(folder, known ? &written->clips : nullptr, prev.Clips, next, items,
                  written ? written->clipsBuffer : unkept),
      partOf(folder, kWorkflowFile, known ? &written->workflow : nullptr,
             StoredWorkflow(prev.Workflow), StoredWorkflow(next.Workflow)),
  };
  const bool allKnown = parts[0].old && parts[1].old && parts[2].old && parts[3].old;
  if (written) written->Forget();  // until this change is complete

  // Encoded once: the record is written again if its removal goes wrong.
  const Record prevEncoded(prev, allKnown ? &parts[0].old->encoded : nullptr,
                           allKnown ? &parts[1].old->encoded : nullptr,
                           allKnown ? &parts[2].old->encoded : nullptr);

  if (Error err = WriteJSONBytes(fs, record, prevEncoded.pieces())) return err;

  // Every file is written again, in the usual order, also one whose content
  // stays: the protocol's steps stay what they are, only the encoding of
  // what did not change is saved.
  Error writeErr;
  for (const Part& p : parts) {
    if ((writeErr = WriteJSONBytes(fs, p.path, p.bytes()))) break;
  }
  if (writeErr) {
    if (Error rollback = restoreSnapshot(fs, folder, prev)) {
      logging::Error("store: rollback deferred to load", {{"err", rollback}});
    } else {
      bool unlinked = false;
      // Should this fail, the record still names the state the files hold.
      removeDurably(fs, folder, record, &unlinked).IgnoreError();
    }
    return writeErr;
  }

  bool unlinked = false;
  if (Error err = removeDurably(fs, folder, record, &unlinked)) {
    // The record may be gone already when only the folder flush failed;
    // writing the old state back without it would leave a mix that no load
    // could repair, so it is put back first. Without it the folder keeps
    // the complete new state.
    bool guarded = !unlinked || WriteJSONBytes(fs, record, prevEncoded.pieces()).Ok();
    // Best effort: the load repairs what this leaves.
    if (guarded) restoreSnapshot(fs, folder, prev).IgnoreError();
    return Errorf("store: completing commit: %w", err);
  }

  if (written && next.HasProject) {
    WrittenFiles::File* files[4] = {&written->project, &written->script, &written->clips,
                                    &written->workflow};
    bool noted = true;
    for (int i = 0; i < 4 && noted; ++i) {
      if (!parts[i].unchanged) std::swap(files[i]->encoded, parts[i].encoded);
      noted = noteWritten(parts[i].path, *files[i]);
    }
    // The clips encoding this change replaced lends its memory to the next.
    if (!parts[2].unchanged) written->clipsBuffer = std::move(parts[2].encoded);
    if (noted) {
      written->folder = folder;
      written->revision = next.Workflow.Revision;
      written->clipItems = std::move(items);
    }
  }

  if (Error err = WritePointer(fs, configDir, folder)) {
    logging::Warn("store: recent-project pointer failed", {{"err", err}});
  }
  return {};
}

Error RepairInterrupted(FileSystem& fs, const std::string& folder) {
  const std::string record = join(folder, kCommitFile);
  Result<ReadOutcome<model::StateSnapshot>> before = ReadJSONFile<model::StateSnapshot>(fs, record);
  if (!before) return before.error();
  if (!before->found) return {};
  if (Error err = restoreSnapshot(fs, folder, before->value)) return err;
  bool unlinked = false;
  return removeDurably(fs, folder, record, &unlinked);
}

Error ReadJSONText(FileSystem& fs, const std::string& path, std::string* text, bool* found) {
  *found = false;
  Result<std::string> data = fs.ReadFile(path);
  if (!data) {
    if (Is(data.error(), ErrNotExist())) return {};
    return Errorf("store: reading %s: %w", path, data.error());
  }
  *text = std::move(*data);
  *found = true;
  return {};
}

const Error& ErrUndecodable() {
  static const Error err = Error::New("store: file does not decode");
  return err;
}

}  // namespace zelmar::store::internal
