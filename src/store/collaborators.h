// The collaborators of the project store, implemented by other packages and
// wired together at start-up. Each may be absent; the operation that needs
// one says what happens without it.
//
// Threads: the stage bodies call the media and remote collaborators
// (Prober, AudioExtractor, Transcriber, ScriptCleaner, Splitter, Renderer)
// on the thread of the running job, with none of the store's locks held.
// UpdateClipContent also calls Prober, on its caller's thread, inside its
// commit (the transaction lock held), so two Prober calls may run at once.
// ProjectRoot is called from the caller of NewProject with the transaction
// lock held. None may call back into the store except through the
// callbacks it is given; each must stop soon after its context ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/model.h"

namespace zelmar::store {

// The projects root folder new projects are created in.
class ProjectRoot {
 public:
  virtual ~ProjectRoot() = default;
  // Calls `action` once with an absolute folder and returns its result, or
  // fails without calling it. `action` runs to its end before WithRoot
  // returns; it must not call back into the root.
  virtual Error WithRoot(const std::function<Error(const std::string& root)>& action) = 0;
};

class Prober {
 public:
  virtual ~Prober() = default;
  // The store relies on DurationMs.
  virtual Result<model::MediaInfo> Probe(const Context& ctx, const std::string& videoPath) = 0;
};

class AudioExtractor {
 public:
  virtual ~AudioExtractor() = default;
  using FractionFunc = std::function<void(double fraction)>;
  // On success `outputPath` holds the audio track as a file the transcriber
  // accepts. `onProgress` (may be empty) hears the share written so far, 0
  // to 1, out of `durationMs` (the probed length; 0 when unknown), on the
  // calling thread, before ExtractAudio returns.
  virtual Error ExtractAudio(const Context& ctx, const std::string& videoPath,
                             const std::string& outputPath, int64_t durationMs,
                             const FractionFunc& onProgress) = 0;
};

class Transcriber {
 public:
  using FractionFunc = std::function<void(double fraction)>;
  virtual ~Transcriber() = default;
  // Segments in source order with source times. `onProgress` (may be
  // empty) hears the share transcribed so far, 0 to 1, on the calling
  // thread, before Transcribe returns.
  virtual Result<model::Script> Transcribe(const Context& ctx, const std::string& audioPath,
                                           const FractionFunc& onProgress) = 0;
};

class ScriptCleaner {
 public:
  virtual ~ScriptCleaner() = default;
  // The cleaned script, translated when `targetLanguage` is not empty.
  virtual Result<model::Script> FixScript(const Context& ctx, const model::Script& script,
                                          const std::string& targetLanguage) = 0;
};

class Splitter {
 public:
  virtual ~Splitter() = default;
  // Clips with Index, range, segments and Status "pending".
  virtual Result<json::List<model::Clip>> Split(const model::Script& script,
                                                double targetSeconds) = 0;
};

class Renderer {
 public:
  using ProgressFunc = std::function<void(const model::JobProgress&)>;
  using ClipFunc = std::function<void(const model::Clip&)>;
  using FractionFunc = std::function<void(double fraction)>;

  // What a clip render goes on with once the store has the clip to itself:
  // the clip as stored now and its canvases to render, or no clip to leave
  // it as it is. `Hold` (the clip's lock) is kept until the clip's last
  // onClip call has returned.
  using Claim = model::RenderClaim;
  // Called before each clip starts, on the thread that renders it, with no
  // lock of the renderer held; it may wait. A failure ends the clip as
  // failed, or, once the token has ended, leaves it as it was.
  using ClaimFunc = std::function<Result<Claim>(const model::Clip& listed)>;

  using RenderAllResult = model::RenderAllResult;

  virtual ~Renderer() = default;
  // Renders `clips` in order, each on the canvases its entry of `choices`
  // names (every canvas when `choices` is empty). For each clip calls
  // `onClip` when it starts (Status "rendering") and when it ends ("done"
  // with OutputPath, or "failed" with Error), and `onProgress` with Stage
  // "rendering", the clip's Index and fractions over all its canvases. A
  // canvas rendered has its OutputPath set and its OutputVersion (the
  // clip's own for the main canvas) raised by one; the others are left as
  // they were. A failed clip does not stop the others.
  // Every callback returns before the renderer goes on. The callbacks may
  // come from the renderer's own threads but never two at once; they commit
  // to the store, so the renderer must hold no lock of its own that the
  // store's commit could wait on. Each clip is claimed with `claim` (when
  // given) before it starts, and rendered as the claim gives it.
  virtual RenderAllResult RenderAll(const Context& ctx, const json::List<model::Clip>& clips,
                                    const model::ProjectData& project,
                                    const ProgressFunc& onProgress, const ClipFunc& onClip,
                                    const std::vector<model::CanvasChoice>& choices,
                                    const ClaimFunc& claim) = 0;
  // Renders one clip on the main canvas and returns the path of its file.
  // `onProgress` may be called from any thread, one call at a time, until
  // RenderClip returns.
  virtual Result<std::string> RenderClip(const Context& ctx, const model::Clip& clip,
                                         const model::ProjectData& project,
                                         const FractionFunc& onProgress) = 0;
  // The same on one extra canvas of the project.
  virtual Result<std::string> RenderCanvas(const Context& ctx, const model::Clip& clip,
                                           const model::ProjectData& project,
                                           const model::ExtraCanvas& canvas,
                                           const FractionFunc& onProgress) = 0;
};

}  // namespace zelmar::store
