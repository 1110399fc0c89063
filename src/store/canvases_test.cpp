// Extra canvases: the rules of a project's list, each clip's list kept in
// step with it, and the rendering of every clip on every canvas with the
// real renderer and FFmpeg, re-rendering only the canvases a change touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "renderer/ass_document.h"
#include "store/testing/real_renderer.h"
#include "store/testing/test_pipeline.h"

namespace zelmar::store::test {
namespace {

namespace fs = std::filesystem;
using ffmpeg::testing::ProbeEntry;

model::ExtraCanvas Canvas(int64_t w, int64_t h) {
  model::ExtraCanvas c;
  c.Width = w;
  c.Height = h;
  return c;
}

class Canvases : public PipelineFixture {};

TEST_F(Canvases, ProjectListRules) {
  Ready();
  model::ProjectData p = Snapshot().Project;  // 9:16
  const struct {
    std::vector<model::ExtraCanvas> extras;
    std::string want;  // empty: accepted
  } cases[] = {
      {{Canvas(1, 1), Canvas(16, 9)}, ""},
      {{Canvas(0, 1)}, "store: extra canvas 0:1 needs whole numbers from 1 to 100"},
      {{Canvas(1, 101)}, "store: extra canvas 1:101 needs whole numbers from 1 to 100"},
      {{Canvas(9, 16)}, "store: extra canvas 9:16 is the main canvas"},
      {{Canvas(1, 1), Canvas(4, 5), Canvas(1, 1)}, "store: extra canvas 1:1 is listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    model::ProjectData changed = p;
    changed.ExtraAspects = c.extras;
    uint64_t before = Snapshot().Workflow.Revision;
    Error err = store->SetProject(ctx, changed);
    EXPECT_EQ(err.Message(), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(Snapshot().Workflow.Revision, before);
    }
  }
  EXPECT_EQ(Snapshot().Project.ExtraAspects.size(), 2u);
}

TEST_F(Canvases, ClipListsFollowTheProjectsCanvases) {
  WithClips();
  model::ProjectData p = Snapshot().Project;
  const std::string clipsFile = dir + "/clips.json";
  const std::string before = ReadAll(clipsFile);
  EXPECT_EQ(before.find("canvases"), std::string::npos);
  EXPECT_EQ(ReadAll(dir + "/project.json").find("extraAspects"), std::string::npos);

  p.ExtraAspects = {Canvas(1, 1)};
  p.ExtraAspects[0].Subtitle = model::SubtitlePlacement{50, 20};
  // A canvas joins a clip at the workflow's revision.
  uint64_t revision = Snapshot().Workflow.Revision;
  Must(store->SetProject(ctx, p));
  EXPECT_NE(ReadAll(dir + "/project.json")
                .find("\"extraAspects\":[{\"width\":1,\"height\":1,\"subtitle\":{\"xPct\":50,"
                      "\"yPct\":20}}]"),
            std::string::npos);
  // A rendered 1:1 file, as a render would leave it.
  json::List<model::Clip> clips = store->GetClips(ctx).value();
  for (model::Clip& c : clips) {
    ASSERT_EQ(c.Canvases.size(), 1u);
    EXPECT_EQ(c.Canvases[0], (model::ClipCanvas{1, 1, "", revision, "", false}));
    c.Canvases[0].OutputPath = dir + "/rendered/1x1/x.mp4";
    c.Canvases[0].OutputVersion = 4;
  }
  Must(store->SetClips(ctx, clips));

  // A canvas added in front keeps the 1:1 entry behind it; one removed goes.
  p.ExtraAspects.insert(p.ExtraAspects.begin(), Canvas(16, 9));
  revision = Snapshot().Workflow.Revision;
  Must(store->SetProject(ctx, p));
  for (const model::Clip& c : Snapshot().Clips) {
    ASSERT_EQ(c.Canvases.size(), 2u);
    EXPECT_EQ(c.Canvases[0], (model::ClipCanvas{16, 9, "", revision, "", true}));
    EXPECT_EQ(c.Canvases[1].OutputVersion, 4u);
  }
  EXPECT_EQ(LoadFresh().Clips[0].Canvases.size(), 2u);
  p.ExtraAspects.erase(p.ExtraAspects.begin() + 1);
  Must(store->SetProject(ctx, p));
  EXPECT_EQ(Snapshot().Clips[0].Canvases.size(), 1u);
  EXPECT_EQ(Snapshot().Clips[0].Canvases[0].Width, 16);

  // Without extra canvases the stored files are as they were.
  p.ExtraAspects.clear();
  Must(store->SetProject(ctx, p));
  EXPECT_EQ(ReadAll(clipsFile), before);
  EXPECT_EQ(ReadAll(dir + "/project.json").find("extraAspects"), std::string::npos);
}

TEST_F(Canvases, RunsRenderTheStaleCanvasesAndACurrentClipOnEveryCanvas) {
  WithClips();
  model::ProjectData p = Snapshot().Project;
  p.ExtraAspects = {Canvas(1, 1), Canvas(4, 5)};
  Must(store->SetProject(ctx, p));
  // The renders so far on each canvas: an extra canvas's version starts
  // where it joined the clip.
  const uint64_t joined = Snapshot().Clips[0].Canvases[0].OutputVersion;
  auto versions = [&] {
    std::vector<std::vector<uint64_t>> out;
    for (const model::Clip& c : Snapshot().Clips) {
      out.push_back({c.OutputVersion, c.Canvases[0].OutputVersion - joined,
                     c.Canvases[1].OutputVersion - joined});
    }
    return out;
  };
  auto runPipeline = [&] {
    const size_t done = events->Count("job:done");
    Result<std::string> run = store->StartPipeline(ctx);
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_TRUE(events->WaitCount("job:done", done + 1));
    WaitStopped();
  };
  using V = std::vector<std::vector<uint64_t>>;
  runPipeline();
  EXPECT_EQ(versions(), (V{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}));
  EXPECT_TRUE(Exists(dir + "/4x5/clip_002.mp4"));

  // An automatic run after a 4:5 banner change: the 4:5 files alone.
  p.ExtraAspects[1].Banner = model::BannerPlacement{50, 10, 80};
  Must(store->SetProject(ctx, p));
  runPipeline();
  EXPECT_EQ(versions(), (V{{1, 1, 2}, {1, 1, 2}, {1, 1, 2}}));
  for (const model::Clip& c : Snapshot().Clips) EXPECT_FALSE(c.NeedsRender);

  // Nothing is stale: a single clip, and a manual rendering, make every canvas.
  Must(store->StartRenderClip(ctx, 1));
  ASSERT_TRUE(events->WaitTerminal(Snapshot().Workflow.JobID));
  WaitStopped();
  EXPECT_EQ(versions(), (V{{1, 1, 2}, {2, 2, 3}, {1, 1, 2}}));
  RunStage(model::kStageRendering);
  EXPECT_EQ(versions(), (V{{2, 2, 3}, {3, 3, 4}, {2, 2, 3}}));

  // A clip whose render fails keeps its last good files.
  p.ExtraAspects[0].Subtitle = model::SubtitlePlacement{10, 10};
  p.ExtraAspects[1].Subtitle = model::SubtitlePlacement{10, 10};
  Must(store->SetProject(ctx, p));
  renderer->failing = {2};
  RunStage(model::kStageRendering);
  model::Clip failed = Snapshot().Clips[2];
  EXPECT_EQ(failed.Status, model::kClipFailed);
  EXPECT_TRUE(failed.NeedsRender);
  EXPECT_EQ(failed.Error, "render: clip 2 failed");
  EXPECT_EQ(failed.OutputVersion, 2u);
  EXPECT_EQ(failed.Canvases[0].OutputVersion, joined + 2);
  EXPECT_EQ(failed.Canvases[0].OutputPath, dir + "/1x1/clip_002.mp4");
  EXPECT_EQ(failed.Canvases[1].OutputVersion, joined + 3);
}

// The main canvas's own state comes with the clip once it has extra canvases,
// in the snapshot and in the event; nothing of it is stored.
TEST_F(Canvases, EveryCanvasTellsWhetherItNeedsARender) {
  WithClips();
  auto lastClipsEvent = [&] {
    std::vector<Parsed> all = events->All();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->name == "clips:updated") return it->data.at("data").as_array();
    }
    ADD_FAILURE() << "no clips:updated";
    return boost::json::array();
  };
  RunStage(model::kStageRendering);
  EXPECT_FALSE(Snapshot().Clips[0].MainNeedsRender.has_value());
  EXPECT_FALSE(lastClipsEvent().at(0).as_object().contains("mainNeedsRender"));

  model::ProjectData p = Snapshot().Project;
  p.ExtraAspects = {Canvas(1, 1), Canvas(4, 5)};
  p.ExtraAspects[1].Subtitle = model::SubtitlePlacement{50, 30};
  Must(store->SetProject(ctx, p));
  EXPECT_EQ(Snapshot().Clips[0].MainNeedsRender, false);
  RunStage(model::kStageRendering);

  const struct {
    std::string change;
    std::function<void(model::ProjectData&)> apply;
    bool main, square, portrait;
  } cases[] = {
      // 1:1 follows the main placement, 4:5 has its own.
      {"main placement", [](model::ProjectData& q) { q.Subtitle.YPct = 40; }, true, true, false},
      {"1:1 placement",
       [](model::ProjectData& q) {
         q.ExtraAspects[0].Subtitle = model::SubtitlePlacement{50, 60};
       },
       false, true, false},
      {"4:5 placement",
       [](model::ProjectData& q) {
         q.ExtraAspects[1].Subtitle = model::SubtitlePlacement{50, 70};
       },
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply(p);
    Must(store->SetProject(ctx, p));
    const model::Clip clip = Snapshot().Clips[1];
    EXPECT_EQ(clip.MainNeedsRender, c.main);
    EXPECT_EQ(clip.Canvases[0].NeedsRender, c.square);
    EXPECT_EQ(clip.Canvases[1].NeedsRender, c.portrait);
    EXPECT_TRUE(clip.NeedsRender);
    // The event carries the same flags (its rule looks at no file).
    Must(store->SetClips(ctx, store->GetClips(ctx).value()));
    const boost::json::object sent = lastClipsEvent().at(1).as_object();
    EXPECT_EQ(sent.at("mainNeedsRender").as_bool(), c.main);
    EXPECT_EQ(sent.at("canvases").at(0).at("needsRender").as_bool(), c.square);
    EXPECT_EQ(sent.at("canvases").at(1).at("needsRender").as_bool(), c.portrait);
    EXPECT_TRUE(sent.at("needsRender").as_bool());
    EXPECT_EQ(ReadAll(dir + "/clips.json").find("mainNeedsRender"), std::string::npos);
    RunStage(model::kStageRendering);
    EXPECT_EQ(Snapshot().Clips[1].MainNeedsRender, false);
  }
}

// Three canvases (9:16, 1:1, 16:9), two one-second clips, the real renderer.
class CanvasRender : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    ffmpeg::testing::MakeSource(tmp / "src.mp4",
                                {.Width = 160, .Height = 90, .Seconds = 2, .Fps = 10});
    renderer = nullptr;
    tweak = [this](Deps& d) { d.Renderer = real; };
    Rebuild();
    model::ProjectData p = Project(tmp / "src.mp4");
    p.Subtitle.FontFamily = "DejaVu Sans";
    p.Subtitle.YPct = 80;
    p.ExtraAspects = {Canvas(1, 1), Canvas(16, 9)};
    Must(store->SetProject(ctx, p));
    model::Script script = ScriptOf({{"a", 0, 900, "one"}, {"b", 1000, 1900, "two"}});
    Must(store->SetScript(ctx, script));
    json::List<model::Clip> clips = json::List<model::Clip>::Empty();
    for (int64_t i = 0; i < 2; ++i) {
      model::Clip c;
      c.Index = i;
      c.StartMs = i * 1000;
      c.EndMs = c.StartMs + 1000;
      c.Segments = {script.Segments[static_cast<size_t>(i)]};
      c.Status = std::string(model::kClipPending);
      clips.push_back(c);
    }
    Must(store->SetClips(ctx, clips));
    joined = Snapshot().Clips[0].Canvases[0].OutputVersion;
  }

  // Every rendered file: main, 1x1 and 16x9 of each clip.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (std::string folder : {"", "1x1/", "16x9/"}) {
      for (std::string clip : {"clip_000", "clip_001"}) {
        out.push_back(dir + "/rendered/" + folder + clip + ".mp4");
      }
    }
    return out;
  }
  std::map<std::string, fs::file_time_type> Stamps() const {
    std::map<std::string, fs::file_time_type> out;
    for (const std::string& f : Files()) out[f] = fs::last_write_time(f);
    return out;
  }
  void ExpectNoTemporaryFolders() {
    for (std::string folder : {"", "/1x1", "/16x9"}) {
      std::error_code missing;  // a canvas not rendered yet has no folder
      for (const auto& e : fs::directory_iterator(dir + "/rendered" + folder, missing)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".render-")) << e.path();
      }
    }
  }

  std::shared_ptr<RealRenderer> real = std::make_shared<RealRenderer>(2);
  uint64_t joined = 0;  // the extra canvases' version before their first render
};

TEST_F(CanvasRender, EveryClipOnEveryCanvasThenOnlyTheCanvasAChangeTouched) {
  RunStage(model::kStageRendering);
  EXPECT_EQ(LastTerminal().name, "job:done");
  model::StateSnapshot s = Snapshot();
  const struct {
    std::string folder;
    int w, h;
  } canvases[] = {{"", 720, 1280}, {"1x1/", 720, 720}, {"16x9/", 1280, 720}};
  for (const model::Clip& c : s.Clips) {
    SCOPED_TRACE(c.Index);
    EXPECT_EQ(c.Status, model::kClipDone);
    EXPECT_FALSE(c.NeedsRender);
    ASSERT_EQ(c.Canvases.size(), 2u);
    EXPECT_EQ(c.OutputVersion, 1u);
    for (size_t k = 0; k < 3; ++k) {
      const std::string path = k == 0 ? c.OutputPath : c.Canvases[k - 1].OutputPath;
      const std::string base = renderer::clipBaseName(c.Index);
      EXPECT_EQ(path, dir + "/rendered/" + canvases[k].folder + base + ".mp4");
      if (k > 0) {
        EXPECT_EQ(c.Canvases[k - 1].OutputVersion, joined + 1);
        EXPECT_FALSE(c.Canvases[k - 1].NeedsRender);
        EXPECT_NE(c.Canvases[k - 1].RenderedFingerprint, c.RenderedFingerprint);
      }
      EXPECT_EQ(ProbeEntry(path, "v:0", "stream=width,height"),
                std::to_string(canvases[k].w) + "," + std::to_string(canvases[k].h));
      EXPECT_NEAR(std::stod(ProbeEntry(path, "", "format=duration")), 1.0, 0.1);
      // The sidecar places the cue on this canvas: 80 % down its height.
      std::string ass = ReadAll(dir + "/rendered/" + canvases[k].folder + base + ".ass");
      EXPECT_NE(ass.find("PlayResX: " + std::to_string(canvases[k].w) +
                         "\nPlayResY: " + std::to_string(canvases[k].h) + "\n"),
                std::string::npos);
      EXPECT_NE(ass.find("\\pos(" + std::to_string(canvases[k].w / 2) + "," +
                         std::to_string(canvases[k].h * 8 / 10) + ")"),
                std::string::npos);
    }
  }
  // Progress counts the six renders: it rises to 1 and never goes back.
  std::vector<boost::json::value> progress = Progress(s.Workflow.JobID);
  double last = 0;
  for (const boost::json::value& p : progress) {
    double pct = p.at("pct").to_number<double>();
    EXPECT_GE(pct, last);
    last = pct;
  }
  EXPECT_EQ(last, 1);
  ExpectNoTemporaryFolders();

  // Only the 1:1 placement changes: only the 1:1 files are stale and
  // rendered again.
  model::ProjectData p = s.Project;
  p.ExtraAspects[0].Subtitle = model::SubtitlePlacement{50, 20};
  Must(store->SetProject(ctx, p));
  s = Snapshot();
  for (const model::Clip& c : s.Clips) {
    EXPECT_TRUE(c.NeedsRender);
    EXPECT_TRUE(c.Canvases[0].NeedsRender);
    EXPECT_FALSE(c.Canvases[1].NeedsRender);
  }
  const auto stamps = Stamps();
  std::string commandsBefore;
  {
    std::lock_guard lock(real->mu);
    commandsBefore = real->commands;
  }
  RunStage(model::kStageRendering);
  for (const model::Clip& c : Snapshot().Clips) {
    SCOPED_TRACE(c.Index);
    EXPECT_FALSE(c.NeedsRender);
    EXPECT_EQ(c.OutputVersion, 1u);
    EXPECT_EQ(c.Canvases[0].OutputVersion, joined + 2);
    EXPECT_EQ(c.Canvases[1].OutputVersion, joined + 1);
    EXPECT_NE(ReadAll(dir + "/rendered/1x1/" + renderer::clipBaseName(c.Index) + ".ass")
                  .find("\\pos(360,144)"),
              std::string::npos);
  }
  for (const auto& [file, stamp] : stamps) {
    EXPECT_EQ(fs::last_write_time(file) != stamp, file.find("/1x1/") != std::string::npos) << file;
  }
  std::string again;
  {
    std::lock_guard lock(real->mu);
    again = real->commands.substr(commandsBefore.size());
  }
  size_t crops = 0;
  for (size_t at = again.find("crop="); at != std::string::npos; at = again.find("crop=", at + 1)) {
    EXPECT_EQ(again.substr(at, 12), "crop=720:720");
    ++crops;
  }
  EXPECT_EQ(crops, 2u);

  // One clip alone after a 16:9 change: that clip's 16:9 file only.
  p.ExtraAspects[1].Subtitle = model::SubtitlePlacement{50, 50};
  Must(store->SetProject(ctx, p));
  Must(store->StartRenderClip(ctx, 1));
  ASSERT_TRUE(events->WaitTerminal(Snapshot().Workflow.JobID));
  WaitStopped();
  EXPECT_EQ(LastTerminal().name, "job:done");
  s = Snapshot();
  EXPECT_EQ(s.Clips[1].Canvases[1].OutputVersion, joined + 2);
  EXPECT_FALSE(s.Clips[1].NeedsRender);
  EXPECT_EQ(s.Clips[1].OutputVersion, 1u);
  EXPECT_EQ(s.Clips[1].Canvases[0].OutputVersion, joined + 2);
  EXPECT_TRUE(s.Clips[0].NeedsRender);
  EXPECT_TRUE(s.Clips[0].Canvases[1].NeedsRender);
  ExpectNoTemporaryFolders();
}

// The interface plays a file by its path and version; a web view that kept
// an older file under that pair would play it instead of the new one.
TEST_F(CanvasRender, ACanvasAddedAgainNeverRepeatsAVersionOfItsFile) {
  const std::string sidecar = dir + "/rendered/1x1/clip_000.ass";
  std::map<uint64_t, std::string> had;  // every version of clip 0's 1:1 file: its sidecar
  auto square = [&] { return Snapshot().Clips[0].Canvases[0]; };
  auto renderFirstClip = [&] {
    Must(store->StartRenderClip(ctx, 0));
    ASSERT_TRUE(events->WaitTerminal(Snapshot().Workflow.JobID));
    WaitStopped();
    ASSERT_EQ(LastTerminal().name, "job:done");
  };
  renderFirstClip();  // every canvas of the clip
  had[square().OutputVersion] = ReadAll(sidecar);
  model::ProjectData p = Snapshot().Project;
  p.ExtraAspects[0].Subtitle = model::SubtitlePlacement{50, 20};
  Must(store->SetProject(ctx, p));
  renderFirstClip();  // its 1:1 file alone
  had[square().OutputVersion] = ReadAll(sidecar);
  ASSERT_EQ(had.size(), 2u);
  const std::string path = square().OutputPath;

  // Taken out, the project opened again, and added back with a placement
  // of its own.
  p.ExtraAspects.erase(p.ExtraAspects.begin());
  Must(store->SetProject(ctx, p));
  Rebuild();
  Must(store->LoadProject(ctx, dir));
  p.ExtraAspects.insert(p.ExtraAspects.begin(), Canvas(1, 1));
  p.ExtraAspects[0].Subtitle = model::SubtitlePlacement{50, 50};
  Must(store->SetProject(ctx, p));
  EXPECT_TRUE(square().NeedsRender);
  EXPECT_EQ(square().OutputPath, "");
  renderFirstClip();
  const model::ClipCanvas again = square();
  EXPECT_FALSE(again.NeedsRender);
  EXPECT_EQ(again.OutputPath, path);
  EXPECT_GT(again.OutputVersion, had.rbegin()->first);
  EXPECT_EQ(ProbeEntry(path, "v:0", "stream=width,height"), "720,720");
  const std::string now = ReadAll(sidecar);
  for (const auto& [version, before] : had) EXPECT_NE(now, before) << version;
  // The other canvases kept their files and versions.
  EXPECT_EQ(Snapshot().Clips[0].OutputVersion, 1u);
  EXPECT_EQ(Snapshot().Clips[0].Canvases[1].OutputVersion, joined + 1);
}

TEST_F(CanvasRender, CancellingStopsEveryRenderAndLeavesNoTemporaryFolders) {
  // Both clips run at once; the first one on the 1:1 canvas ends the job.
  real->onFraction = [this](const ffmpeg::CutRenderSpec& cut, double) {
    // Later calls find the job ending ("store: no job is running").
    if (cut.CanvasHeight == 720) store->CancelJob(ctx).IgnoreError();
  };
  RunStage(model::kStageRendering);
  EXPECT_EQ(LastTerminal().name, "job:cancelled");
  for (const model::Clip& c : Snapshot().Clips) {
    EXPECT_NE(c.Status, model::kClipRendering);
    EXPECT_TRUE(c.NeedsRender);
  }
  ExpectNoTemporaryFolders();
  // What was not rendered has no file: no FFmpeg finished after the end.
  for (const model::Clip& c : Snapshot().Clips) {
    EXPECT_EQ(c.Canvases[1].OutputVersion, joined);
    EXPECT_FALSE(fs::exists(dir + "/rendered/16x9/" + renderer::clipBaseName(c.Index) + ".mp4"));
  }
}

}  // namespace
}  // namespace zelmar::store::test
