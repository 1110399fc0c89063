// Test support: the real renderer over the real FFmpeg as the store's
// renderer, noting every FFmpeg command line.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ffmpeg/testing/test_media.h"
#include "ffmpeg/tools.h"
#include "renderer/renderer.h"
#include "store/collaborators.h"

namespace zelmar::store::test {

// The real renderer over the real FFmpeg, noting every command line with
// the temporary folder's random name left out.
class RealRenderer final : public Renderer, public renderer::FFmpeg {
 public:
  // `jobs` reaches only RenderAll; the single-clip and canvas paths ignore it.
  explicit RealRenderer(int jobs = 1) : jobs_(jobs) {}
  ffmpeg::Tools mp4{ffmpeg::testing::FFmpegPath(), ffmpeg::testing::FFprobePath()};

  RenderAllResult RenderAll(const Context& ctx, const json::List<model::Clip>& clips,
                            const model::ProjectData& project, const ProgressFunc& onProgress,
                            const ClipFunc& onClip, const std::vector<model::CanvasChoice>& choices,
                            const ClaimFunc& claim) override {
    // Passing *this as the FFmpeg side brings the renderer's cuts back to CutAndRender below,
    // where they are noted before they run.
    return renderer::RenderAll(ctx, *this, clips, project, onProgress, onClip, jobs_, choices,
                               claim);
  }
  Result<std::string> RenderClip(const Context& ctx, const model::Clip& clip,
                                 const model::ProjectData& project,
                                 const FractionFunc& onProgress) override {
    // The lambda calls onProgress without testing it, so callers must pass a callable one.
    return renderer::RenderClip(
        ctx, *this, [&](double x) { onProgress(x); }, clip, project);
  }
  Result<std::string> RenderCanvas(const Context& ctx, const model::Clip& clip,
                                   const model::ProjectData& project,
                                   const model::ExtraCanvas& canvas,
                                   const FractionFunc& onProgress) override {
    return renderer::RenderCanvasClip(
        ctx, *this, [&](double x) { onProgress(x); }, clip, project, canvas);
  }
  Result<std::string> CutAndRender(const Context& ctx, const ffmpeg::CutRenderSpec& cut,
                                   const ffmpeg::ProgressCallback& onProgress) override {
    // The noted line is built from the spec with a plain "ffmpeg" as program name, so it does not
    // depend on where the binary that `mp4` runs is installed.
    std::vector<std::string> args = ffmpeg::cutRenderArgs(
        "ffmpeg", cut, ffmpeg::canvasFor(cut.Aspect, cut.CanvasWidth, cut.CanvasHeight));
    const std::string tmpDir = std::filesystem::path(cut.OutPath).parent_path().string();
    std::string line;
    for (std::string a : args) {
      // With OutPath /tmp/x1/out.mp4, the argument /tmp/x1/a.ass becomes <tmp>/a.ass. The slash in
      // the test keeps /tmp/x10/a.ass unchanged; a folder name further inside an argument is also
      // left as it is.
      if (a.starts_with(tmpDir + "/")) a = "<tmp>" + a.substr(tmpDir.size());
      line += (line.empty() ? "" : " ") + a;
    }
    {
      // Held for the append alone, so whole lines never mix and parallel encodes do not wait for
      // each other.
      std::lock_guard lock(mu);
      commands += line + "\n";
    }
    return mp4.CutAndRender(ctx, cut, [&](double x) {
      // Read without `mu`, so set the hook before rendering starts.
      if (onFraction) onFraction(cut, x);
      if (onProgress) onProgress(x);
    });
  }

  // Sees each fraction of each request before the renderer does.
  std::function<void(const ffmpeg::CutRenderSpec&, double)> onFraction;
  // Public because tests read `commands` directly and must lock it themselves.
  mutable std::mutex mu;
  mutable std::string commands;  // guarded by mu

 private:
  int jobs_;
};

}  // namespace zelmar::store::test
