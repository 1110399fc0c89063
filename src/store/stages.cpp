// The stage bodies: extraction, splitting, whole rendering and single-clip
// rendering. They do no media or network work themselves: they call the
// collaborators with the job's token, report progress and store their
// results through the commit path. No store lock is held while a
// collaborator runs.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "logging/logger.h"
#include "store/internal/canvases.h"
#include "store/internal/file_system.h"
#include "store/internal/project_store_impl.h"
#include "store/internal/words.h"

namespace zelmar::store {

using internal::JobRunner;
using internal::ProjectStoreImpl;
namespace {

using model::Clip;
using model::ProjectData;
using model::Script;

bool examinable(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The extraction's share of the job before and after the audio is written.
constexpr double kAudioFrom = 0.15;
constexpr double kAudioTo = 0.45;
// ... and once the speech is transcribed.
constexpr double kSpeechTo = 0.85;

std::string audioPath(const std::string& outputDir) {
  if (outputDir.empty()) return "audio.wav";
  if (outputDir.ends_with('/')) return outputDir + "audio.wav";
  return outputDir + "/audio.wav";
}

}  // namespace

Error ProjectStoreImpl::extractionBody(const JobRunner& r) {
  Result<ProjectData> project = GetProject(r.ctx);
  if (!project) return project.error();
  if (project->VideoPath.empty()) return Error::New("store: extraction requires a video path");

  r.progress("probing video", 0, 0.05);
  int64_t duration = 0;  // unknown without a probe
  if (deps_.Prober) {
    Result<model::MediaInfo> info = deps_.Prober->Probe(r.ctx, project->VideoPath);
    if (!info) return Errorf("store: probing video: %w", info.error());
    duration = info->DurationMs;
    if (Error err = r.commitWorkflow(
            [duration](model::WorkflowState& w) { w.SourceDurationMs = duration; })) {
      return err;
    }
    // FFmpeg would only say that its output holds no stream.
    if (!info->HasAudio) return Error::New("store: the selected video has no audio track");
  } else {
    logging::Warn("store: no prober configured; skipping probe");
  }

  if (!deps_.Audio) return Error::New("store: extraction requires an audio extractor");
  if (!project->OutputDir.empty()) {
    if (Error err = fs_.MkdirAll(project->OutputDir, 0755)) {
      return Errorf("store: creating output dir: %w", err);
    }
  }
  const std::string audio = audioPath(project->OutputDir);
  r.progress("extracting audio", 0, kAudioFrom);
  logging::Info("store: extracting audio", {{"src", project->VideoPath}, {"out", audio}});
  // The audio's share of the stage fills as FFmpeg writes the track.
  auto onAudio = [&r](double x) {
    r.progress("extracting audio", 0,
               kAudioFrom + (kAudioTo - kAudioFrom) * std::clamp(x, 0.0, 1.0));
  };
  if (Error err = deps_.Audio->ExtractAudio(r.ctx, project->VideoPath, audio, duration, onAudio)) {
    return Errorf("store: extracting audio: %w", err);
  }

  if (!deps_.Transcriber) return Error::New("store: extraction requires a transcriber");
  // A service may report nothing while the speech is transcribed, so this
  // step must not be lost behind the audio's last report.
  r.progressWhenOpen("transcribing", 0, kAudioTo);
  logging::Info("store: transcribing", {{"audio", audio}});
  auto onSpeech = [&r](double x) {
    r.progress("transcribing", 0, kAudioTo + (kSpeechTo - kAudioTo) * std::clamp(x, 0.0, 1.0));
  };
  Result<Script> raw = deps_.Transcriber->Transcribe(r.ctx, audio, onSpeech);
  if (!raw) return Errorf("store: transcribing: %w", raw.error());
  for (model::SubtitleSegment& seg : raw->Segments) model::FitWords(seg);

  // The interface shows the raw transcription while the cleanup runs; the
  // job's end clears it.
  if (Error err = r.commitWorkflow([&](model::WorkflowState& w) { w.DraftScript = *raw; })) {
    return err;
  }

  Script script = *raw;
  if (deps_.Cleaner) {
    r.progress("cleaning script", 0, 0.85);
    logging::Info("store: cleaning script",
                  {{"segments", raw->Segments.size()}, {"translateTo", project->TranslateTo}});
    // The cleanup works on the texts alone; the words come back from the
    // transcription where the cleaned text still spells them.
    Script texts = *raw;
    internal::DropWords(texts.Segments);
    Result<Script> cleaned = deps_.Cleaner->FixScript(r.ctx, texts, project->TranslateTo);
    if (!cleaned) return Errorf("store: cleaning script: %w", cleaned.error());
    script = std::move(*cleaned);
    internal::CarryCleanupWords(*raw, script, !project->TranslateTo.empty());
  } else {
    logging::Warn("store: no script cleaner configured; keeping raw transcription");
  }

  if (script.Segments.empty()) return Error::New("store: no speech found in the selected video");
  return storeScript(r.ctx, script, WordsFrom::kCaller);
}

Error ProjectStoreImpl::splittingBody(const JobRunner& r) {
  Result<ProjectData> project = GetProject(r.ctx);
  if (!project) return project.error();
  Result<Script> script = GetScript(r.ctx);
  if (!script) return script.error();
  if (script->Segments.empty()) return Error::New("store: no script loaded");
  if (!deps_.Splitter) return Error::New("store: splitting requires a splitter");

  r.progress("splitting into clips", 0, 0.2);
  Result<json::List<Clip>> clips = deps_.Splitter->Split(*script, project->TargetTimeSec);
  if (!clips) return Errorf("store: splitting: %w", clips.error());

  r.progress("saving clips", 0, 0.9);
  return storeClips(r.ctx, *clips, WordsFrom::kCaller);
}

Error ProjectStoreImpl::renderAllBody(const JobRunner& r) {
  Result<ProjectData> project = GetProject(r.ctx);
  if (!project) return project.error();
  Result<json::List<Clip>> stored = GetClips(r.ctx);
  if (!stored) return stored.error();
  if (stored->empty()) return Error::New("store: no clips loaded");
  if (!deps_.Renderer) return Error::New("store: rendering requires a renderer");

  const model::WorkflowState workflow = r.workflow();
  const bool automatic = workflow.Mode == model::kModeAutomatic;
  const std::string& source = workflow.SourceIdentity;

  // An automatic run renders only what is missing or out of date; a manual
  // job renders every clip, each on its stale canvases, or on all of them
  // when none is.
  json::List<Clip> chosen = json::List<Clip>::Empty();
  std::vector<model::CanvasChoice> choices;
  for (const Clip& c : *stored) {
    model::CanvasChoice stale = staleCanvases(c, *project, source);
    const bool current = !stale.Main && stale.Extras.empty();
    if (automatic && current) continue;
    Clip pending = c;
    pending.Status = model::kClipPending;
    pending.Error.clear();
    choices.push_back(current ? model::AllCanvases(c) : std::move(stale));
    chosen.push_back(std::move(pending));
  }

  // The renderer may call back from any thread.
  std::mutex keptMu;
  Error kept;  // guarded by keptMu
  // The last report of each clip whose commit failed (a full disk, say),
  // made again at the end, so that none stays "rendering".
  std::map<int64_t, Clip> unsaved;  // guarded by keptMu
  auto onProgress = [&](const model::JobProgress& reported) {
    model::JobProgress p = reported;
    p.JobID = r.jobID;
    p.RunID = r.runID;
    p.Stage = std::string(model::kStageRendering);
    const bool forced = p.Pct <= 0 || p.Pct >= 1;
    p.Pct = std::clamp(p.Pct, 0.0, 1.0);
    sendProgress(std::move(p), forced, /*fromJob=*/true);
  };
  auto onClip = [&](const Clip& c) {
    Error err = recordRender(r.ctx, c);
    std::lock_guard lock(keptMu);
    if (!err) {
      unsaved.erase(c.Index);
      return;
    }
    kept = Join({kept, err});
    unsaved[c.Index] = c;
    logging::Error("store: persisting clip update failed", {{"index", c.Index}, {"err", err}});
  };
  auto claim = [&](const Clip& listed) { return claimClip(r, listed, automatic); };
  Renderer::RenderAllResult result =
      deps_.Renderer->RenderAll(r.ctx, chosen, *project, onProgress, onClip, choices, claim);
  // The renderer has returned: no callback runs any more.
  for (const auto& [index, report] : unsaved) {
    if (recordRender(r.ctx, report)) break;  // the folder still takes nothing
  }

  Error err;
  {
    std::lock_guard lock(keptMu);
    err = Join({result.Err, kept});
  }
  // The clips as far as they got, as the per-clip commits left them (and
  // other processes' commits to the folder, which a copy read here would
  // put back).
  if (err) {
    if (result.Clips.empty()) return err;
    if (Error saveErr = recommitClips(r.ctx)) {
      logging::Warn("store: persisting partial clips failed", {{"err", saveErr}});
    }
    return err;
  }
  return recommitClips(r.ctx);
}

Error ProjectStoreImpl::renderClipBody(const JobRunner& r, int64_t index) {
  Result<ProjectData> project = GetProject(r.ctx);
  if (!project) return project.error();
  Result<json::List<Clip>> clips = GetClips(r.ctx);
  if (!clips) return clips.error();
  auto it =
      std::find_if(clips->begin(), clips->end(), [&](const Clip& c) { return c.Index == index; });
  if (it == clips->end()) return Error::New("store: clip not found");
  if (!deps_.Renderer) return Error::New("store: rendering requires a renderer");

  // Another process may render this clip; the lock is held until the
  // clip's end is committed, and the clip is read again once it is held.
  Result<FolderLock> clipLock = lockClip(r.ctx, project->OutputDir, index);
  if (!clipLock) return clipLock.error();
  const uint64_t listedVersion = it->OutputVersion;
  if (Error err = takeInFolder()) return err;
  project = GetProject(r.ctx);
  if (!project) return project.error();
  clips = GetClips(r.ctx);
  it = std::find_if(clips->begin(), clips->end(), [&](const Clip& c) { return c.Index == index; });
  if (it == clips->end()) return Error::New("store: clip not found");
  {
    const model::CanvasChoice stale = staleCanvases(*it, *project, r.workflow().SourceIdentity);
    if (!stale.Main && stale.Extras.empty() && it->OutputVersion != listedVersion) {
      // Rendered by another process while this one waited.
      r.progressFinal("clip is current", index, 1);
      return recommitClips(r.ctx);
    }
  }

  Clip clip = *it;
  clip.Status = model::kClipRendering;
  clip.Error.clear();
  if (Error err = recordRender(r.ctx, clip)) return err;

  r.progressFinal("rendering clip", index, 0);
  if (!project->ExtraAspects.empty()) return renderCanvasesBody(r, *project, std::move(clip));
  Result<std::string> out = deps_.Renderer->RenderClip(r.ctx, clip, *project, [&](double fraction) {
    r.progress("rendering clip", index, fraction);
  });
  if (!out) {
    clip.Status = model::kClipFailed;
    clip.Error = out.error().Message();
    if (Error err = recordRender(r.ctx, clip)) {
      logging::Warn("store: persisting failed clip failed", {{"index", index}, {"err", err}});
    }
    return out.error();
  }
  clip.Status = model::kClipDone;
  clip.OutputPath = *out;
  clip.Error.clear();
  if (Error err = recordRender(r.ctx, clip)) return err;
  r.progressFinal("clip rendered", index, 1);
  return {};
}

model::CanvasChoice ProjectStoreImpl::staleCanvases(const Clip& c, const ProjectData& project,
                                                    const std::string& source) {
  model::CanvasChoice stale;
  // A clip's status tells about its main canvas only while it has no other.
  stale.Main =
      !((c.Canvases.empty() ? c.Status == model::kClipDone : true) && examinable(c.OutputPath) &&
        internal::renderIdentity(&fileCache_, source, c, project) == c.RenderedFingerprint);
  for (size_t k = 0; k < c.Canvases.size(); ++k) {
    const model::ClipCanvas& cc = c.Canvases[k];
    const int at = internal::canvasPosition(project, {cc.Width, cc.Height});
    const bool current =
        at >= 0 && examinable(cc.OutputPath) && !cc.RenderedFingerprint.empty() &&
        internal::renderIdentity(
            &fileCache_, source, c,
            model::ProjectOnCanvas(project, project.ExtraAspects[static_cast<size_t>(at)])) ==
            cc.RenderedFingerprint;
    if (!current) stale.Extras.push_back(k);
  }
  return stale;
}

// A single clip of a project with extra canvases: its stale canvases one
// after another (all of them when none is stale), the main one first; a
// failed canvas does not keep the others from rendering.
Error ProjectStoreImpl::renderCanvasesBody(const JobRunner& r, const ProjectData& project,
                                           Clip clip) {
  const int64_t index = clip.Index;
  model::CanvasChoice choice = staleCanvases(clip, project, r.workflow().SourceIdentity);
  if (!choice.Main && choice.Extras.empty()) choice = model::AllCanvases(clip);
  const double units = static_cast<double>(choice.Extras.size() + (choice.Main ? 1 : 0));
  double done = 0;
  auto onFraction = [&](double x) { r.progress("rendering clip", index, (done + x) / units); };

  Error failure;
  if (choice.Main) {
    Result<std::string> out = deps_.Renderer->RenderClip(r.ctx, clip, project, onFraction);
    if (out) {
      clip.OutputPath = *out;
      ++clip.OutputVersion;
    } else {
      failure = out.error();
    }
    ++done;
  }
  for (size_t k : choice.Extras) {
    if (r.ctx.Done()) break;
    model::ClipCanvas& cc = clip.Canvases[k];
    const int at = internal::canvasPosition(project, {cc.Width, cc.Height});
    if (at < 0) continue;  // kept in step with the project by every commit
    Result<std::string> out = deps_.Renderer->RenderCanvas(
        r.ctx, clip, project, project.ExtraAspects[static_cast<size_t>(at)], onFraction);
    if (out) {
      cc.OutputPath = *out;
      ++cc.OutputVersion;
    } else if (!failure) {
      failure = out.error();
    }
    ++done;
  }
  if (failure) {
    clip.Status = model::kClipFailed;
    clip.Error = failure.Message();
    if (Error err = recordRender(r.ctx, clip)) {
      logging::Warn("store: persisting failed clip failed", {{"index", index}, {"err", err}});
    }
    return failure;
  }
  clip.Status = model::kClipDone;
  clip.Error.clear();
  if (Error err = recordRender(r.ctx, clip)) return err;
  r.progressFinal("clip rendered", index, 1);
  return {};
}

Error ProjectStoreImpl::recordRender(const Context& ctx, const Clip& reported) {
  return commitClip(ctx, reported.Index, [&](const ClipWork& w) {
    Clip& stored = w.clip;
    const ProjectData& project = w.before.Project;
    const std::string& source = w.workflow.SourceIdentity;
    stored.Status = reported.Status;
    stored.Error = reported.Error;
    if (reported.Status != model::kClipDone && reported.Status != model::kClipFailed) {
      return Error();
    }
    // A render raises the version of each canvas it made from the clip it
    // was given, which the clip's lock kept as stored; with the main canvas
    // alone, "done" says that it was made.
    const bool mainMade = project.ExtraAspects.empty()
                              ? reported.Status == model::kClipDone
                              : reported.OutputVersion > stored.OutputVersion;
    if (mainMade && !reported.OutputPath.empty()) {
      stored.OutputPath = reported.OutputPath;
      ++stored.OutputVersion;
      stored.RenderedFingerprint = internal::renderIdentity(&fileCache_, source, reported, project);
    }
    for (const model::ClipCanvas& made : reported.Canvases) {
      auto was = std::find_if(stored.Canvases.begin(), stored.Canvases.end(),
                              [&](const model::ClipCanvas& sc) {
                                return sc.Width == made.Width && sc.Height == made.Height;
                              });
      const int k = internal::canvasPosition(project, {made.Width, made.Height});
      if (was == stored.Canvases.end() || k < 0 || made.OutputVersion <= was->OutputVersion) {
        continue;
      }
      was->OutputPath = made.OutputPath;
      ++was->OutputVersion;
      was->RenderedFingerprint = internal::renderIdentity(
          &fileCache_, source, reported,
          model::ProjectOnCanvas(project, project.ExtraAspects[static_cast<size_t>(k)]));
    }
    return Error();
  });
}

Result<Renderer::Claim> ProjectStoreImpl::claimClip(const JobRunner& r, const Clip& listed,
                                                    bool automatic) {
  Result<ProjectData> project = GetProject(r.ctx);
  if (!project) return Fail(project.error());
  Result<FolderLock> lock = lockClip(r.ctx, project->OutputDir, listed.Index);
  if (!lock) return Fail(lock.error());
  if (Error err = takeInFolder()) return Fail(err);
  project = GetProject(r.ctx);
  if (!project) return Fail(project.error());
  Result<json::List<Clip>> clips = GetClips(r.ctx);
  if (!clips) return Fail(clips.error());
  Renderer::Claim claim;
  auto it = std::find_if(clips->begin(), clips->end(),
                         [&](const Clip& c) { return c.Index == listed.Index; });
  // A new split in another process took the clip away.
  if (it == clips->end()) return claim;
  model::CanvasChoice stale = staleCanvases(*it, *project, r.workflow().SourceIdentity);
  const bool current = !stale.Main && stale.Extras.empty();
  if (current && (automatic || it->OutputVersion != listed.OutputVersion)) return claim;
  claim.Choice = current ? model::AllCanvases(*it) : std::move(stale);
  claim.Clip = std::move(*it);
  claim.Hold = std::make_shared<FolderLock>(std::move(*lock));
  return claim;
}

void ProjectStoreImpl::settleRenderingTxLocked(const Context& ctx, const Error& outcome) {
  const std::string why =
      outcome ? outcome.Message() : std::string("store: the render ended before this clip did");
  // A clip whose lock another process holds renders there, and says so
  // itself when it ends; this job holds no clip lock any more.
  std::string folder;
  std::vector<int64_t> left;
  {
    std::lock_guard lock(mu_);
    if (hasProject_) folder = project_.OutputDir;
    for (const Clip& c : clips_) {
      if (c.Status == model::kClipRendering) left.push_back(c.Index);
    }
  }
  std::erase_if(left, [&](int64_t index) {
    if (folder.empty()) return false;
    Result<FolderLock> held = FolderLock::TryAcquire(ClipLockPath(folder, index));
    return held && !held->Held();
  });
  if (left.empty()) return;
  auto settle = [&](json::List<Clip>& clips) {
    for (Clip& c : clips) {
      if (c.Status != model::kClipRendering ||
          std::find(left.begin(), left.end(), c.Index) == left.end()) {
        continue;
      }
      c.Status = model::kClipFailed;
      c.Error = why;
    }
  };
  const ClipsChange change = [&](const ClipsWork& w) {
    settle(w.clips);
    return Error();
  };
  Error err =
      changeTxLocked(ctx, {"clips:updated"}, Scope{.clips = &change}, nullptr, ReviewEdit::kNo);
  if (!err) return;
  // The folder takes nothing (a full disk): the clips.json there says
  // "rendering", which the next load reads as pending; memory and the
  // interface must not show a render that has ended.
  logging::Warn("store: settling clips left rendering failed", {{"err", err}});
  model::StateSnapshot s;
  {
    std::lock_guard lock(mu_);
    settle(clips_);
    workflow_ = model::NormalizedWorkflow(std::move(workflow_));
    ++workflow_.Revision;
    s = snapshotLocked();
  }
  publish({"clips:updated"}, s);
}

}  // namespace zelmar::store
