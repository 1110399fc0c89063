// The interface's reach into FFmpeg: styled preview frames of the open
// project, probing and raw frame grabs, all through the toolchain provider.
#pragma once

#include <string>

#include "app/adapters.h"
#include "ffmpegsetup/provider.h"
#include "model/model.h"
#include "store/project_store.h"

namespace zelmar::app {

class PreviewService {
 public:
  PreviewService(store::ProjectStore* store, ffmpegsetup::Provider* ff) : store_(store), ff_(ff) {}
  // One styled frame of the open project at `positionMs`; `fallbackText`
  // stands at the subtitle position when no cue covers it.
  Result<model::PreviewFrame> Frame(const Context& ctx, int64_t positionMs,
                                    const std::string& fallbackText);
  // The same on the canvas of `aspect`: the main one or one of the project's
  // extra canvases, with its placements. Error: "preview: the project has
  // no W:H canvas".
  Result<model::PreviewFrame> CanvasFrame(const Context& ctx, int64_t positionMs,
                                          const std::string& fallbackText,
                                          const model::Aspect& aspect);

 private:
  Result<model::PreviewFrame> frameOf(const Context& ctx, const model::Script& script,
                                      int64_t positionMs, const std::string& fallbackText,
                                      const model::ProjectData& project);

  store::ProjectStore* store_;
  ffmpegsetup::Provider* ff_;
};

class FFMPEGService {
 public:
  explicit FFMPEGService(ffmpegsetup::Provider* ff) : ff_(ff) {}
  Result<model::MediaInfo> Probe(const Context& ctx, const std::string& path);
  // One JPEG frame as standard Base64 text, without a data-URL prefix.
  Result<std::string> GrabFrame(const Context& ctx, const std::string& path, int64_t positionMs);
  // Where a still of the file is best taken: a little in when it opens dark.
  Result<int64_t> PosterPosition(const Context& ctx, const std::string& path);

 private:
  ffmpegsetup::Provider* ff_;
};

}  // namespace zelmar::app
