// A project folder kept from an earlier build (testdata/stored-project):
// the same inputs rendered now must write the same project files, the same
// subtitle sidecars and the same FFmpeg command lines, and the render
// identities stored then must still be the ones computed now.
//
// ZELMAR_WRITE_STORED_PROJECT=1 writes the folder anew instead of comparing
// (only ever with a build whose output is the one to keep).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "ffmpeg/testing/test_media.h"
#include "store/testing/real_renderer.h"
#include "store/testing/test_pipeline.h"

namespace zelmar::store::test {
namespace {

namespace fs = std::filesystem;

// Where the kept folder was made; its files name this root.
constexpr std::string_view kKeptRoot = "/tmp/zelmar-stored-project";

std::string TestData() {
  return std::string(ZELMAR_STORE_TESTDATA) + "/stored-project";
}

// The files a render of the kept inputs writes under `root`.
struct Written {
  std::map<std::string, std::string> files;  // path inside the project folder -> bytes
  std::string commands;
};

const char* const kFiles[] = {"project.json",  "script.json",           "clips.json",
                              "workflow.json", "rendered/clip_000.ass", "rendered/clip_001.ass"};

// The kept inputs under `root` (which holds source.mp4 and banner.png): a
// project with a banner, a script of two cues, two clips; a manual
// rendering of both, then a render of the second alone.
Written Produce(const std::string& root) {
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<RealRenderer> ff = std::make_shared<RealRenderer>();
  Deps deps;
  deps.Emitter = events;
  deps.Renderer = ff;
  deps.ConfigDir = root + "/config";
  std::unique_ptr<internal::ProjectStoreImpl> store = internal::ProjectStoreImpl::New(deps);
  Context ctx = Context::Background();
  auto must = [](const Error& err) { EXPECT_FALSE(err) << err.Message(); };

  const std::string dir = root + "/project";
  fs::create_directories(dir);
  model::ProjectData p = model::DefaultProjectData(dir);
  p.Name = "Kept";
  p.TargetTimeSec = 1;
  p.VideoPath = root + "/source.mp4";
  p.Banner.ImagePath = root + "/banner.png";
  p.Banner.WidthPct = 50;
  p.Banner.YPct = 15;
  p.Subtitle.FontFamily = "DejaVu Sans";
  p.Subtitle.YPct = 80;
  must(store->SetProject(ctx, p));

  model::Script script;
  script.Language = "en";
  script.Cleaned = true;
  script.Segments = {{"a", 0, 900, "first"}, {"b", 1000, 1900, "second"}};
  must(store->SetScript(ctx, script));
  json::List<model::Clip> clips = json::List<model::Clip>::Empty();
  for (int64_t i = 0; i < 2; ++i) {
    model::Clip c;
    c.Index = i;
    c.StartMs = i * 1000;
    c.EndMs = i * 1000 + 1000;
    c.Segments = {script.Segments[static_cast<size_t>(i)]};
    c.Status = std::string(model::kClipPending);
    clips.push_back(c);
  }
  must(store->SetClips(ctx, clips));

  must(store->StartStage(ctx, std::string(model::kStageRendering)));
  EXPECT_TRUE(events->WaitTerminal(store->GetWorkflow(ctx)->JobID));
  events->Clear();
  for (int i = 0; i < 2000 && store->GetWorkflow(ctx)->Phase == model::kPhaseWorking; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  must(store->StartRenderClip(ctx, 1));
  EXPECT_TRUE(events->WaitTerminal(store->GetWorkflow(ctx)->JobID));
  EXPECT_EQ(events->Count("job:done"), 1u);
  store.reset();  // joins the job's task

  Written w;
  for (const char* f : kFiles) w.files[f] = ReadAll(dir + "/" + f);
  std::lock_guard lock(ff->mu);
  w.commands = ff->commands;
  return w;
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Job identities are random; the render identity names the project folder.
std::string Masked(const std::string& text) {
  static const std::regex ids("\"(jobID|runID|renderedFingerprint)\":\"[0-9a-f]*\"");
  return std::regex_replace(text, ids, "\"$1\":\"…\"");
}

TEST(StoredProject, RendersAsTheKeptFolderWithTheKeptIdentities) {
  LogCapture quiet;
  if (std::getenv("ZELMAR_WRITE_STORED_PROJECT")) {
    const std::string root(kKeptRoot);
    fs::remove_all(root);
    fs::create_directories(root);
    ffmpeg::testing::MakeSource(root + "/source.mp4",
                                {.Width = 160, .Height = 90, .Seconds = 2, .Fps = 10});
    ffmpeg::testing::MakePNG(root + "/banner.png", "red", 40, 8);
    Written w = Produce(root);
    fs::remove_all(TestData());
    fs::create_directories(TestData() + "/project/rendered");
    fs::copy_file(root + "/source.mp4", TestData() + "/source.mp4");
    fs::copy_file(root + "/banner.png", TestData() + "/banner.png");
    for (const auto& [name, bytes] : w.files) {
      std::ofstream(TestData() + "/project/" + name, std::ios::binary) << bytes;
    }
    std::ofstream(TestData() + "/commands.txt", std::ios::binary) << w.commands;
    GTEST_SKIP() << "wrote " << TestData();
  }

  // The identities stored then, computed now from the stored records.
  model::ProjectData project;
  json::List<model::Clip> clips;
  model::WorkflowState workflow;
  ASSERT_FALSE(json::Decode(ReadAll(TestData() + "/project/project.json"), project));
  ASSERT_FALSE(json::Decode(ReadAll(TestData() + "/project/clips.json"), clips));
  ASSERT_FALSE(json::Decode(ReadAll(TestData() + "/project/workflow.json"), workflow));
  Result<std::string> banner = internal::fileIdentity(nullptr, TestData() + "/banner.png");
  ASSERT_TRUE(banner);
  ASSERT_EQ(clips.size(), 2u);
  for (const model::Clip& c : clips) {
    EXPECT_EQ(internal::renderIdentityWithBanner(workflow.SourceIdentity, *banner, c, project),
              c.RenderedFingerprint)
        << c.Index;
  }
  EXPECT_EQ(clips[1].OutputVersion, 2u);

  // The same inputs in another folder write the same bytes.
  testsupport::TestFolder tmp;
  const std::string root = tmp / "kept";
  fs::create_directories(root);
  fs::copy_file(TestData() + "/source.mp4", root + "/source.mp4");
  fs::copy_file(TestData() + "/banner.png", root + "/banner.png");
  Written w = Produce(root);
  for (const char* f : kFiles) {
    SCOPED_TRACE(f);
    std::string kept = Replace(ReadAll(TestData() + "/project/" + f), kKeptRoot, root);
    EXPECT_EQ(Masked(w.files[f]), Masked(kept));
  }
  EXPECT_EQ(w.commands, Replace(ReadAll(TestData() + "/commands.txt"), kKeptRoot, root));

  // The written identities are the ones of the written records, and a
  // fresh load finds nothing to render.
  ASSERT_FALSE(json::Decode(w.files["project.json"], project));
  ASSERT_FALSE(json::Decode(w.files["clips.json"], clips));
  for (const model::Clip& c : clips) {
    EXPECT_EQ(internal::renderIdentityWithBanner(workflow.SourceIdentity, *banner, c, project),
              c.RenderedFingerprint);
  }
  Deps deps;
  deps.ConfigDir = root + "/config";
  std::unique_ptr<internal::ProjectStoreImpl> fresh = internal::ProjectStoreImpl::New(deps);
  ASSERT_FALSE(fresh->LoadProject(Context::Background(), root + "/project"));
  Result<model::StateSnapshot> snap = fresh->GetSnapshot(Context::Background());
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Clips.size(), 2u);
  for (const model::Clip& c : snap->Clips) {
    EXPECT_FALSE(c.NeedsRender) << c.Index;
    EXPECT_EQ(c.Status, model::kClipDone);
    EXPECT_TRUE(fs::is_regular_file(c.OutputPath));
  }
  EXPECT_EQ(snap->Workflow.SourceIdentity, workflow.SourceIdentity);
}

}  // namespace
}  // namespace zelmar::store::test
