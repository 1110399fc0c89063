// The small adapters through which the project store reaches the packages
// that serve it: the splitter, the toolchain provider as renderer, prober
// and audio extractor, the remote client as transcriber and cleaner, and the
// projects-folder preference as project root.
//
// Thread safety: each adapter holds only pointers to components that are
// themselves safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "apiclient/client.h"
#include "app/busy_wait.h"
#include "ffmpegsetup/provider.h"
#include "projectpreferences/projects_folder.h"
#include "renderer/renderer.h"
#include "store/collaborators.h"

namespace zelmar::app {

class SplitterAdapter final : public store::Splitter {
 public:
  Result<json::List<model::Clip>> Split(const model::Script& script, double targetSeconds) override;
};

// The renderer package, rendering with the toolchain provider, as the
// store's renderer.
class RendererAdapter final : public store::Renderer {
 public:
  // `renderJobs`: clips rendered at once; 0 chooses from the cores, and
  // ZELMAR_RENDER_JOBS overrides either (renderer::RenderJobs).
  explicit RendererAdapter(ffmpegsetup::Provider* ff, int renderJobs = 0)
      : ff_(ff), renderJobs_(renderJobs) {}
  RenderAllResult RenderAll(const Context& ctx, const json::List<model::Clip>& clips,
                            const model::ProjectData& project, const ProgressFunc& onProgress,
                            const ClipFunc& onClip, const std::vector<model::CanvasChoice>& choices,
                            const ClaimFunc& claim) override;
  Result<std::string> RenderClip(const Context& ctx, const model::Clip& clip,
                                 const model::ProjectData& project,
                                 const FractionFunc& onProgress) override;
  Result<std::string> RenderCanvas(const Context& ctx, const model::Clip& clip,
                                   const model::ProjectData& project,
                                   const model::ExtraCanvas& canvas,
                                   const FractionFunc& onProgress) override;

 private:
  ffmpegsetup::Provider* ff_;
  int renderJobs_;
};

class MediaAdapter final : public store::Prober, public store::AudioExtractor {
 public:
  explicit MediaAdapter(ffmpegsetup::Provider* ff) : ff_(ff) {}
  Result<model::MediaInfo> Probe(const Context& ctx, const std::string& videoPath) override;
  Error ExtractAudio(const Context& ctx, const std::string& videoPath,
                     const std::string& outputPath, int64_t durationMs,
                     const FractionFunc& onProgress) override;

 private:
  ffmpegsetup::Provider* ff_;
};

class ClientAdapter final : public store::Transcriber, public store::ScriptCleaner {
 public:
  explicit ClientAdapter(const apiclient::Client* client, BusyWait busy = {})
      : client_(client), busy_(std::move(busy)) {}
  Result<model::Script> Transcribe(const Context& ctx, const std::string& audioPath,
                                   const store::Transcriber::FractionFunc& onProgress) override;
  Result<model::Script> FixScript(const Context& ctx, const model::Script& script,
                                  const std::string& targetLanguage) override;

 private:
  const apiclient::Client* client_;
  BusyWait busy_;
};

class ProjectRootAdapter final : public store::ProjectRoot {
 public:
  explicit ProjectRootAdapter(projectpreferences::ProjectsFolder* prefs) : prefs_(prefs) {}
  Error WithRoot(const std::function<Error(const std::string& root)>& action) override;

 private:
  projectpreferences::ProjectsFolder* prefs_;
};

}  // namespace zelmar::app
