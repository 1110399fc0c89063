// The stage bodies: extraction, splitting, whole rendering and single-clip
// rendering. They do no media or network work themselves: they call the
// collaborators with the job's token, report progress and store their
// results through the commit path. No store lock is held while a
// collaborator runs.
#include <sys/stat.h>

#include <algorithm>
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
    if (Error err = UpdateClip(r.ctx, c)) {
      {
        std::lock_guard lock(keptMu);
        kept = Join({kept, err});
      }
      logging::Error("store: persisting clip update failed", {{"index", c.Index}, {"err", err}});
    }
  };
  Renderer::RenderAllResult result =
      deps_.Renderer->RenderAll(r.ctx, chosen, *project, onProgress, onClip, choices);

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

  Clip clip = *it;
  clip.Status = model::kClipRendering;
  clip.Error.clear();
  if (Error err = UpdateClip(r.ctx, clip)) return err;

  r.progressFinal("rendering clip", index, 0);
  if (!project->ExtraAspects.empty()) return renderCanvasesBody(r, *project, std::move(clip));
  Result<std::string> out = deps_.Renderer->RenderClip(r.ctx, clip, *project, [&](double fraction) {
    r.progress("rendering clip", index, fraction);
  });
  if (!out) {
    clip.Status = model::kClipFailed;
    clip.Error = out.error().Message();
    if (Error err = UpdateClip(r.ctx, clip)) {
      logging::Warn("store: persisting failed clip failed", {{"index", index}, {"err", err}});
    }
    return out.error();
  }
  clip.Status = model::kClipDone;
  clip.OutputPath = *out;
  clip.Error.clear();
  if (Error err = UpdateClip(r.ctx, clip)) return err;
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
    if (Error err = UpdateClip(r.ctx, clip)) {
      logging::Warn("store: persisting failed clip failed", {{"index", index}, {"err", err}});
    }
    return failure;
  }
  clip.Status = model::kClipDone;
  clip.Error.clear();
  if (Error err = UpdateClip(r.ctx, clip)) return err;
  r.progressFinal("clip rendered", index, 1);
  return {};
}

}  // namespace zelmar::store
