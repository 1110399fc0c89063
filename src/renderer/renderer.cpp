/*
 * Turns clips into video files and single preview frames by writing a subtitle document, asking
 * the FFmpeg interface for the encode and moving the results into place. RenderClip and
 * RenderCanvasClip both end in renderInto and differ in the project and the subfolder they pass.
 * RenderAll drives these two from workers that take list positions from a shared counter; the
 * list, the progress sums and the cancelled flag are its locals, guarded by one mutex while the
 * workers run. RenderPreview uses a scratch folder in the system's temporary directory instead,
 * but builds its request with the same styledRequest, so a preview and a clip agree on style and
 * canvas.
 */
#include "renderer/renderer.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/numfmt.h"
#include "logging/logger.h"
#include "platform/files.h"
#include "renderer/ass_document.h"

namespace zelmar::renderer {
namespace fs = std::filesystem;
namespace {

// Length of the stand-alone clip a preview makes up and of its cues. Both start at the requested
// position, so the document's times run from 0:00:00.00 to 0:00:01.00.
constexpr int64_t kPreviewCueMs = 1000;
// One clip's encode keeps about this many cores busy.
constexpr double kCoresPerClip = 2.6;

// Takes the code's value as an errno, which fits the system errors std::filesystem reports on
// Linux.
Error errorFromCode(std::string_view op, const std::string& path, const std::error_code& ec) {
  return Error::FromErrno(op, path, ec.value());
}

// A new folder named prefix plus a random suffix inside `parent`.
Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so they must come last and the buffer must be
  // writable. The folder it makes is open to its owner alone.
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Error::FromErrno("mkdtemp", parent + "/" + prefix + "*", errno));
  }
  return tmpl;
}

// Runs from deferred cleanups, so a failure is logged and cannot change the result already being
// returned. A path that is already gone is no error.
void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    logging::Warn("renderer: removing temporary folder failed",
                  {{"path", path}, {"err", errorFromCode("remove", path, ec)}});
  }
}

// fs::remove is true only when something was deleted, so a file FFmpeg had not yet created leaves
// no log line.
void removePartial(const std::string& path) {
  std::error_code ec;
  if (fs::remove(path, ec)) logging::Info("renderer: removed partial output", {{"path", path}});
}

std::string wallSince(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  return FormatDoubleFixed(static_cast<double>(ms) / 1000.0, 3) + "s";
}

// $TMPDIR, else /tmp. Unlike fs::temp_directory_path it never throws: a
// missing folder surfaces as the mkdtemp failure.
std::string systemTempDir() {
  // An empty TMPDIR counts as unset; taken as it stands it would put the scratch folder directly
  // under the root.
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

// The temporary folder lies inside the target's own folder, so the move needs no copy and an older
// file is replaced in one step.
Error renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return errorFromCode("rename", from + " " + to, ec);
  return {};
}

// What a clip render and a preview frame ask of FFmpeg alike: the project's
// source, banner and aspect, the resolved subtitle style on `canvas`, and the
// subtitles in `assPath` (empty for none).
ffmpeg::CutRenderSpec styledRequest(const model::ProjectData& project, const ResolvedStyle& style,
                                    const ffmpeg::Canvas& canvas, std::string assPath) {
  // The output path, time range and thread count are left to the caller: renderInto fills them in,
  // while a preview hands its position to RenderFrame separately.
  ffmpeg::CutRenderSpec cut;
  cut.VideoPath = project.VideoPath;
  cut.AssPath = std::move(assPath);
  cut.Banner = project.Banner;
  cut.Aspect = project.Aspect;
  cut.Subtitle = style.Style;
  cut.CanvasWidth = canvas.Width;
  cut.CanvasHeight = canvas.Height;
  return cut;
}

}  // namespace

std::string clipBaseName(int64_t index) {
  // Three digits are a minimum, not a limit: 7 gives clip_007 and 1234 gives clip_1234.
  return Sprintf("clip_%03d", index);
}

namespace {

// Renders `clip` of `project` (already on its canvas) into `folder` inside
// <OutputDir>/rendered ("" for the main canvas).
Result<std::string> renderInto(const Context& ctx, FFmpeg& ff,
                               const ffmpeg::ProgressCallback& onProgress, const model::Clip& clip,
                               const model::ProjectData& project, const std::string& folder) {
  if (project.OutputDir.empty()) return Fail(Error::New("renderer: OutputDir is required"));
  if (project.VideoPath.empty()) return Fail(Error::New("renderer: VideoPath is required"));
  auto start = std::chrono::steady_clock::now();

  fs::path renderedPath = fs::path(project.OutputDir) / "rendered";
  if (!folder.empty()) renderedPath /= folder;
  std::string renderedDir = renderedPath.string();
  // Must come before makeTempDir, because mkdtemp does not create missing parents.
  if (Error err = platform::MkdirAll(renderedDir, 0755)) {
    return Fail(Errorf("renderer: creating %s: %w", renderedDir, err));
  }
  std::string base = clipBaseName(clip.Index);
  std::string finalVideo = renderedDir + "/" + base + ".mp4";
  std::string finalAss = renderedDir + "/" + base + ".ass";

  // The random suffix keeps two renders of the same clip from writing into one folder.
  Result<std::string> tmpDir = makeTempDir(renderedDir, ".render-" + base + "-");
  if (!tmpDir) return Fail(tmpDir.error());
  // Registered once the folder exists, so each return below removes it, including a sidecar that
  // could not be promoted.
  Defer cleanup([&] { removeTree(*tmpDir); });
  std::string tmpVideo = *tmpDir + "/" + base + ".mp4";
  std::string tmpAss = *tmpDir + "/" + base + ".ass";

  // With 0 for both sizes the canvas follows from the aspect: 9:16 gives 720 × 1280 and 1:1 gives
  // 720 × 720.
  ffmpeg::Canvas canvas = ffmpeg::canvasFor(project.Aspect, 0, 0);
  ResolvedStyle style = resolveStyle(ctx, project.Subtitle);
  if (Error err = writeAss(tmpAss, style.Style, canvas.Width, canvas.Height, clip)) {
    return Fail(err);
  }

  // The document is written even without segments, since it becomes the sidecar; the request then
  // gets an empty path and FFmpeg has no subtitles to draw.
  ffmpeg::CutRenderSpec cut =
      styledRequest(project, style, canvas, clip.Segments.empty() ? std::string() : tmpAss);
  cut.OutPath = tmpVideo;
  cut.StartMs = clip.StartMs;
  cut.EndMs = clip.EndMs;
  cut.Crf = 0;
  cut.Threads = FFmpegThreads();

  Result<std::string> out = ff.CutAndRender(ctx, cut, onProgress);
  if (!out) {
    // The deferred cleanup would take these files too; removing them here logs which ones FFmpeg
    // left half done.
    removePartial(tmpVideo);
    removePartial(tmpAss);
    return Fail(Errorf("renderer: clip %d: %w", clip.Index, out.error()));
  }
  logging::Info("renderer: clip rendered", {{"index", clip.Index},
                                            {"startMs", clip.StartMs},
                                            {"endMs", clip.EndMs},
                                            {"durationMs", clip.EndMs - clip.StartMs},
                                            {"out", tmpVideo},
                                            {"ass", tmpAss},
                                            {"wall", wallSince(start)}});
  // Last point at which a cancellation still counts. It comes before the first rename, so nothing
  // is promoted, and the token's own error goes back without the clip prefix.
  if (ctx.Done()) return Fail(ctx.Err());

  // The video goes first: if its rename fails, the earlier sidecar has not been touched either.
  if (Error err = renameFile(tmpVideo, finalVideo)) {
    return Fail(Errorf("renderer: promoting video: %w", err));
  }
  // The subtitles are already burned into the video, so a sidecar that cannot be moved costs a
  // warning and not the render.
  if (Error err = renameFile(tmpAss, finalAss)) {
    logging::Warn("renderer: sidecar promotion failed", {{"err", err}});
  }
  return finalVideo;
}

}  // namespace

Result<std::string> RenderClip(const Context& ctx, FFmpeg& ff,
                               const ffmpeg::ProgressCallback& onProgress, const model::Clip& clip,
                               const model::ProjectData& project) {
  return renderInto(ctx, ff, onProgress, clip, project, "");
}

Result<std::string> RenderCanvasClip(const Context& ctx, FFmpeg& ff,
                                     const ffmpeg::ProgressCallback& onProgress,
                                     const model::Clip& clip, const model::ProjectData& project,
                                     const model::ExtraCanvas& canvas) {
  return renderInto(ctx, ff, onProgress, clip, model::ProjectOnCanvas(project, canvas),
                    model::CanvasFolderName(model::AspectOf(canvas)));
}

namespace {

// A positive whole number from the environment, else 0.
int positiveFromEnv(const char* name) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return 0;
  int n = 0;
  auto [ptr, ec] = std::from_chars(env, env + std::strlen(env), n);
  // The whole string must be the number: "4x" and "4 " stop before the terminator, "-2" is not
  // above 0 and an overflowing value sets ec, so all of them give 0.
  return ec == std::errc() && *ptr == '\0' && n > 0 ? n : 0;
}

}  // namespace

int FFmpegThreads() {
  return positiveFromEnv("ZELMAR_FFMPEG_THREADS");
}

int RenderJobs(int setting) {
  if (int n = positiveFromEnv("ZELMAR_RENDER_JOBS"); n > 0) return n;
  if (setting > 0) return setting;
  // The cores this process may run on (taskset narrows them), not the
  // machine's.
  int cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failing call, for example with a kernel mask larger than cpu_set_t, leaves cores at 0 and
  // the next line asks the standard library. That may answer 0 too, which RenderJobsForCores turns
  // into one job.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return RenderJobsForCores(cores);
}

// Rounds cores / 2.6 to the nearest whole number, but not below 2: 3 cores give 1.15 and so 2
// jobs, 8 give 3.08 and so 3, 15 give 5.77 and so 6.
int RenderJobsForCores(int cores) {
  if (cores <= 1) return 1;
  // One encode has phases that keep fewer than two cores busy, so two
  // clips at once finish sooner than one after another even on two cores.
  return std::max(2, static_cast<int>(std::lround(cores / kCoresPerClip)));
}

model::RenderAllResult RenderAll(const Context& ctx, FFmpeg& ff, model::List<model::Clip> clips,
                                 const model::ProjectData& project,
                                 const JobProgressCallback& onProgress, const ClipCallback& onClip,
                                 int jobs, const std::vector<model::CanvasChoice>& choices,
                                 const ClaimCallback& claim) {
  const size_t n = clips.size();
  // Each canvas render counts as one share of the whole; a clip with nothing
  // to render still counts as one.
  std::vector<model::CanvasChoice> chosen(n);
  // Weights are fixed before the workers start. A clip on its main canvas and one extra weighs 2,
  // and the minimum of 1 keeps total above 0 whenever there is a clip to report.
  std::vector<double> weight(n);
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    chosen[i] = i < choices.size() ? choices[i] : model::AllCanvases(clips[i]);
    const size_t units = chosen[i].Extras.size() + (chosen[i].Main ? 1 : 0);
    weight[i] = static_cast<double>(std::max<size_t>(units, 1));
    total += weight[i];
  }
  // Callbacks and the shared bookkeeping run under one lock, so callers see
  // one call at a time and the overall fraction never goes back.
  std::mutex mu;
  // First list position not yet taken; positions below it belong to a worker or are finished.
  size_t next = 0;
  double finished = 0;  // shares of the clips done
  bool cancelled = false;
  std::vector<std::pair<size_t, double>> running;  // list position, clip fraction

  // Must be called with mu held and after finished and running are up to date. With weights 1, 2
  // and 1, the first clip done and the second at 0.5, Pct is (1 + 0.5 × 2) / 4 = 0.5.
  auto report = [&](int64_t clipIndex, double clipPct) {
    if (!onProgress) return;
    double sum = finished;
    for (const auto& [pos, x] : running) sum += x * weight[pos];
    model::JobProgress p;
    p.Stage = std::string(model::kStageRendering);
    p.ClipIndex = clipIndex;
    p.ClipPct = clipPct;
    p.Pct = sum / total;
    for (const auto& [pos, x] : running)
      p.Clips.push_back({.ClipIndex = clips[pos].Index, .ClipPct = x});
    onProgress(p);
  };
  // Adds the clip at 0 on first use. The reference points into running, so it is good only until
  // that vector changes; callers assign through it at once, under mu.
  auto fractionOf = [&](size_t pos) -> double& {
    for (auto& entry : running) {
      if (entry.first == pos) return entry.second;
    }
    return running.emplace_back(pos, 0.0).second;
  };
  auto forget = [&](size_t pos) {
    std::erase_if(running, [pos](const auto& entry) { return entry.first == pos; });
  };

  auto worker = [&] {
    for (;;) {
      size_t i = 0;
      model::Clip clip;
      {
        std::lock_guard lock(mu);
        // The end of the list is tested before the token, so a token that ends after the last clip
        // was taken does not by itself make the whole run cancelled.
        if (next >= n || cancelled) return;
        if (ctx.Done()) {
          cancelled = true;
          return;
        }
        i = next++;
        // A copy, so the claim and the render can read the clip without holding mu.
        clip = clips[i];
      }
      // Held until the clip's last report has been made.
      std::shared_ptr<void> hold;
      // Runs without mu, so a claim that waits does not stop the other workers. hold is declared
      // before the lock at the end of the loop body and is therefore released after that lock.
      if (claim) {
        Result<Claim> claimed = claim(clip);
        std::lock_guard lock(mu);
        if (!claimed && ctx.Done()) {
          cancelled = true;
          return;
        }
        if (!claimed) {
          model::Clip& slot = clips[i];
          // The full weight counts although nothing was rendered; otherwise Pct would stop short
          // of 1.
          finished += weight[i];
          slot.Status = std::string(model::kClipFailed);
          slot.Error = claimed.error().Message();
          if (onClip) onClip(slot);
          report(slot.Index, 1);
          continue;
        }
        if (!claimed->Clip) {
          // Another render made it current meanwhile.
          finished += weight[i];
          report(clip.Index, 1);
          continue;
        }
        clips[i] = std::move(*claimed->Clip);
        chosen[i] = std::move(claimed->Choice);
        hold = std::move(claimed->Hold);
      }
      {
        std::lock_guard lock(mu);
        model::Clip& slot = clips[i];
        slot.Status = std::string(model::kClipRendering);
        slot.Error.clear();
        if (onClip) onClip(slot);
        fractionOf(i) = 0;
        report(slot.Index, 0);
        // Refreshes the working copy, which after a claim differs from the one taken from the
        // list.
        clip = slot;
      }
      // Each clip gets a context of its own, ended when its render is over.
      // Its canvases render one after another, the main one first; a failed
      // canvas keeps the clip's first failure and the others go on.
      CancelableContext clipCtx = WithCancel(ctx);
      // Read without the lock: one worker owns position i, and chosen does not change size after
      // the setup.
      const model::CanvasChoice& choice = chosen[i];
      // A claim may have changed the canvases; the clip's share stays.
      const double units =
          static_cast<double>(std::max<size_t>(choice.Extras.size() + (choice.Main ? 1 : 0), 1));
      double done = 0;
      // Turns one canvas's fraction into the clip's: with two canvases and the second half done,
      // (1 + 0.5) / 2 = 0.75.
      auto onFraction = [&](double x) {
        std::lock_guard lock(mu);
        double f = (done + x) / units;
        fractionOf(i) = f;
        report(clip.Index, f);
      };
      Error failure;
      if (choice.Main) {
        Result<std::string> out = RenderClip(clipCtx.ctx, ff, onFraction, clip, project);
        if (out) {
          clip.OutputPath = *out;
          ++clip.OutputVersion;
        } else {
          failure = out.error();
        }
        // Failed canvases count as well, so the clip's fraction keeps rising to 1.
        done += 1;
      }
      for (size_t k : choice.Extras) {
        // A token that ended between two canvases makes the clip failed even if its main canvas
        // succeeded, unless an earlier failure is already recorded.
        if (ctx.Done()) {
          if (!failure) failure = Errorf("renderer: clip %d: %w", clip.Index, ctx.Err());
          break;
        }
        // k indexes the clip's own canvases, which are matched to the project's by size. Without a
        // match canvas stays null and the clip gets a failure without an FFmpeg run.
        const model::ExtraCanvas* canvas = nullptr;
        if (k < clip.Canvases.size()) {
          for (const model::ExtraCanvas& c : project.ExtraAspects) {
            if (c.Width == clip.Canvases[k].Width && c.Height == clip.Canvases[k].Height) {
              canvas = &c;
            }
          }
        }
        Result<std::string> out =
            canvas ? RenderCanvasClip(clipCtx.ctx, ff, onFraction, clip, project, *canvas)
                   : Result<std::string>(Fail(Errorf(
                         "renderer: clip %d: canvas %d is not one of the project", clip.Index, k)));
        if (out) {
          clip.Canvases[k].OutputPath = *out;
          ++clip.Canvases[k].OutputVersion;
        } else if (!failure) {
          failure = out.error();
        }
        done += 1;
      }
      clipCtx.cancel();

      std::lock_guard lock(mu);
      model::Clip& slot = clips[i];
      // Leaves running before its weight joins finished, both before the next report, so the clip
      // is not counted twice.
      forget(i);
      finished += weight[i];
      // Copied back for failed clips too, so canvases that did render keep their new path and
      // version.
      slot.OutputPath = clip.OutputPath;
      slot.OutputVersion = clip.OutputVersion;
      slot.Canvases = clip.Canvases;
      if (!failure) {
        slot.Status = std::string(model::kClipDone);
        slot.Error.clear();
        if (onClip) onClip(slot);
        report(slot.Index, 1);
        continue;
      }
      slot.Status = std::string(model::kClipFailed);
      slot.Error = failure.Message();
      if (onClip) onClip(slot);
      report(slot.Index, 1);
      // With the token ended, whatever failure was recorded stops this worker, and cancelled stops
      // the others before they take another clip.
      if (ctx.Done()) {
        logging::Warn("renderer: render canceled", {{"index", i}, {"err", failure}});
        cancelled = true;
        return;
      }
      logging::Error("renderer: clip failed", {{"index", i}, {"err", failure}});
    }
  };

  // An empty list gives 0 workers and falls to the single call below, which returns at once; jobs
  // of 0 or less count as 1.
  const size_t workers = std::min(n, static_cast<size_t>(std::max(1, jobs)));
  if (workers <= 1) {
    worker();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(workers - 1);
    // Starts at 1 because the calling thread works as well.
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(worker);
    worker();
  }  // the pool joins here
  if (cancelled) return {std::move(clips), ctx.Err()};
  return {std::move(clips), Error()};
}

Result<PreviewResult> RenderPreview(const Context& ctx, FrameRenderer& fr,
                                    const model::Script& script, int64_t positionMs,
                                    const std::string& fallbackText,
                                    const model::ProjectData& project) {
  ffmpeg::Canvas canvas = ffmpeg::canvasFor(project.Aspect, 0, 0);
  ResolvedStyle style = resolveStyle(ctx, project.Subtitle);
  PreviewResult result;
  // The geometry carries the canvas and style really used, so a caller can tell when the font was
  // replaced.
  result.Geometry.Width = canvas.Width;
  result.Geometry.Height = canvas.Height;
  result.Geometry.Subtitle = style.Style;
  result.Geometry.FontFallback = style.FontFallback;

  const int64_t p = positionMs;
  model::Clip cueClip;
  cueClip.StartMs = p;
  cueClip.EndMs = p + kPreviewCueMs;
  cueClip.Segments = model::List<model::SubtitleSegment>::Empty();
  auto addCue = [&](const std::string& text) {
    model::SubtitleSegment cue;
    cue.StartMs = p;
    cue.EndMs = p + kPreviewCueMs;
    cue.Text = text;
    cueClip.Segments.push_back(std::move(cue));
  };
  for (const model::SubtitleSegment& seg : script.Segments) {
    // The start is included and the end is not, so of two adjoining segments just the later one
    // shows at their shared boundary.
    if (seg.StartMs <= p && p < seg.EndMs) addCue(seg.Text);
  }
  if (cueClip.Segments.empty() && !fallbackText.empty()) addCue(fallbackText);

  Result<std::string> scratch = makeTempDir(systemTempDir(), "zelmar-preview-");
  if (!scratch) return Fail(scratch.error());
  Defer cleanup([&] { removeTree(*scratch); });
  std::string assPath = *scratch + "/preview.ass";
  if (Error err = writeAss(assPath, style.Style, canvas.Width, canvas.Height, cueClip)) {
    return Fail(err);
  }

  // Unlike a clip render, the path is passed even when the document has no cue.
  Result<std::string> jpeg = fr.RenderFrame(ctx, styledRequest(project, style, canvas, assPath), p);
  if (!jpeg) return Fail(jpeg.error());
  result.JPEG = std::move(*jpeg);
  return result;
}

}  // namespace zelmar::renderer
