// The project folder on disk: the atomic write, the four project files, the
// all-or-nothing persist protocol, the JSON file reader and the last-project
// pointer.
//
// A folder is settled (the four files, no transaction record) or in change
// (".commit.json" holds the state before the change; the four files may
// hold any mix of the old and the new state). Every change goes from settled
// to in change and back; a load of a folder in change first writes the
// record's state back (RepairInterrupted).
//
// Thread safety: callers serialise access to one folder (the store's
// transaction lock); nothing here takes the store's state lock.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/model.h"
#include "store/internal/file_system.h"

namespace zelmar::store::internal {

inline constexpr std::string_view kProjectFile = "project.json";
inline constexpr std::string_view kScriptFile = "script.json";
inline constexpr std::string_view kClipsFile = "clips.json";
inline constexpr std::string_view kWorkflowFile = "workflow.json";
inline constexpr std::string_view kCommitFile = ".commit.json";
inline constexpr std::string_view kPointerFile = "last_project";

// Whether error texts carry the "store: " prefix: the JSON files do, the
// pointer does not.
enum class WriteTexts { kStore, kPlain };

// Replaces `path` with `data`: a temporary file "."+name+".tmp-"+random in
// the same folder (created with its parents, 0755), written, flushed, closed
// and renamed over the path, then the folder flushed. On failure the
// temporary file is removed and an earlier file at the path is untouched
// (unless only the final folder flush failed).
Error WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data,
                      WriteTexts texts);
// The same with the data in pieces, written one after another.
Error WriteFileAtomic(FileSystem& fs, const std::string& path,
                      std::span<const std::string_view> pieces, WriteTexts texts);

// The JSON variant: encodes `value`, writes it with the "store: " texts and
// logs "store: wrote".
Error WriteJSONBytes(FileSystem& fs, const std::string& path, std::string_view encoded);
// The same with the encoding in pieces.
Error WriteJSONBytes(FileSystem& fs, const std::string& path,
                     std::span<const std::string_view> encoded);
template <class T>
Error WriteJSONAtomic(FileSystem& fs, const std::string& path, const T& value) {
  return WriteJSONBytes(fs, path, json::Encode(value));
}

// The workflow with no job or run in progress: not automatic, Mode and
// Phase idle, no RunID, JobID, Stage or DraftScript. A load applies it to the
// stored workflow and keeps Error and ClipIndex as they are there: they
// describe no running job (they never make the store busy), and a folder this
// store wrote already holds them cleared.
model::WorkflowState WithoutJob(model::WorkflowState w);

// The workflow as workflow.json holds it: WithoutJob, and Error empty,
// ClipIndex -1 and nothing of what the last load found.
model::WorkflowState StoredWorkflow(model::WorkflowState w);

// A clip as clips.json holds it: a render in progress belongs to the job,
// which no stored file shows, so a rendering clip is stored as pending (what
// a load makes of it). A render whose end cannot be stored, on a full disk,
// thus never leaves a clip "rendering" there.
model::Clip StoredClip(model::Clip c);

// Writes project.json, script.json, clips.json and workflow.json into
// `folder`, in that order, stopping at the first failure. Does nothing for
// an empty folder.
Error WriteSnapshot(FileSystem& fs, const std::string& folder, const model::StateSnapshot& s);

// The folder path of a pointer file's text, as written and as read: without
// the ASCII blanks and line breaks around it. Only ASCII is trimmed, since a
// folder's name may end in other white space (U+00A0, U+3000) that belongs to
// it.
std::string_view TrimPointer(std::string_view text);

// The pointer file inside `configDir`; empty when configDir is.
std::string PointerPath(const std::string& configDir);
Error WritePointer(FileSystem& fs, const std::string& configDir, const std::string& folder);
Error ClearPointer(FileSystem& fs, const std::string& configDir);

// What the last complete change left in its folder: the encoding of each
// project file and the file it was renamed into. It lets the next change
// encode only the files whose content changes, and build the transaction
// record from encodings at hand. It is trusted only for the
// state of the same revision in the same folder, and only while each of
// the four files is still the very file written (same inode, size and
// modification time), so a file replaced by anyone else is written again.
struct WrittenFiles {
  struct File {
    std::string encoded;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
  };
  std::string folder;  // empty: nothing known
  uint64_t revision = 0;
  File project, script, clips, workflow;
  // The encoding of each clip of clips.json, in order: a change of one clip
  // encodes that clip alone.
  std::vector<std::string> clipItems;
  // A buffer kept from one change to the next (its content means nothing):
  // a large project's clips.json is megabytes, and fresh memory of that size
  // costs a page fault per page.
  std::string clipsBuffer;
  void Forget() {
    folder.clear();
    clipItems.clear();
  }
};

// Lets `buffer` hold `bytes`, with an eighth more when it must grow: a
// buffer reused for an encoding that grows a little at each change is then
// not moved to fresh memory every time.
inline void ReserveWithRoom(std::string& buffer, size_t bytes) {
  if (buffer.capacity() < bytes) buffer.reserve(bytes + bytes / 8);
}

// The parts of a state, by reference: a change of the workflow alone names
// the store's script and clips instead of copies of them, a change of one
// clip names the store's clips and the one clip that replaces one of them.
struct StateParts {
  const model::ProjectData& Project;
  bool HasProject;
  const model::Script& Script;
  const json::List<model::Clip>& Clips;
  const model::WorkflowState& Workflow;
  // When set, the clips are Clips with the one at ChangedAt replaced by it.
  const model::Clip* ChangedClip = nullptr;
  size_t ChangedAt = 0;

  const model::Clip& ClipAt(size_t i) const {
    return ChangedClip && i == ChangedAt ? *ChangedClip : Clips[i];
  }

  StateParts(const model::StateSnapshot& s)  // NOLINT: implicit on purpose
      : Project(s.Project),
        HasProject(s.HasProject),
        Script(s.Script),
        Clips(s.Clips),
        Workflow(s.Workflow) {}
  StateParts(const model::ProjectData& project, bool hasProject, const model::Script& script,
             const json::List<model::Clip>& clips, const model::WorkflowState& workflow)
      : Project(project),
        HasProject(hasProject),
        Script(script),
        Clips(clips),
        Workflow(workflow) {}
  StateParts(const model::ProjectData& project, bool hasProject, const model::Script& script,
             const json::List<model::Clip>& clips, size_t changedAt, const model::Clip& changedClip,
             const model::WorkflowState& workflow)
      : StateParts(project, hasProject, script, clips, workflow) {
    ChangedClip = &changedClip;
    ChangedAt = changedAt;
  }
};

// Moves the folder of `next` from `prev` to `next` all or nothing. On an
// error the folder holds `prev` once loaded: written back, or left in change
// for the next load to repair. A `prev` without a project is put back by
// removing the four files. With `written` (may be null), what did not change
// is not encoded again, and `written` is brought up to date (or forgotten
// after a failure).
Error Persist(FileSystem& fs, const std::string& configDir, const model::StateSnapshot& prev,
              const StateParts& next, WrittenFiles* written = nullptr);

// Writes back the state of an interrupted change (removing the four files
// when it had no project) and removes its record. Does nothing for a
// settled folder.
Error RepairInterrupted(FileSystem& fs, const std::string& folder);

template <class T>
struct ReadOutcome {
  T value{};
  bool found = false;
};

Error ReadJSONText(FileSystem& fs, const std::string& path, std::string* text, bool* found);

// A missing file gives the zero value and found false; other failures give
// "store: reading %s: %w" or "store: decoding %s: %w".
// Attached to every decoding failure of ReadJSONFile; its text is never shown.
const Error& ErrUndecodable();

template <class T>
Result<ReadOutcome<T>> ReadJSONFile(FileSystem& fs, const std::string& path) {
  std::string text;
  ReadOutcome<T> out;
  if (Error err = ReadJSONText(fs, path, &text, &out.found)) return Fail(err);
  if (!out.found) return out;
  if (Error err = json::Decode(text, out.value)) {
    // The marker lets a caller tell a damaged file from one it could not read.
    return Fail(Error::Wrapping(Sprintf("store: decoding %s: %s", path, err.Message()),
                                {err, ErrUndecodable()}));
  }
  return out;
}

// Reads an optional file into `value`; `found` tells whether it existed.
template <class T>
Error readOptional(FileSystem& fs, const std::string& path, T& value, bool& found) {
  Result<ReadOutcome<T>> read = ReadJSONFile<T>(fs, path);
  if (!read) return read.error();
  found = read->found;
  value = std::move(read->value);
  return {};
}

}  // namespace zelmar::store::internal
