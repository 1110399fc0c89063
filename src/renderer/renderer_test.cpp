/*
 * Runs the renderer against real FFmpeg processes on short media generated once for the fixture.
 * RealFFmpeg implements both renderer interfaces and keeps a copy of each request and its subtitle
 * document, because the renderer deletes its scratch folder before a test can look. Its hooks
 * break, hold back or cancel a chosen request, which the tests recognise by its StartMs. The
 * RenderAll tests feed it ThreeClips, collect the callbacks in a Recorder and compare order,
 * statuses and fractions; the parallel ones use Rendezvous to force clips to overlap. Tests that
 * change environment variables put the old value back before their final assertions or in a
 * destructor.
 */
#include "renderer/renderer.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg/testing/test_media.h"
#include "ffmpeg/tools.h"
#include "platform/process.h"
#include "renderer/ass_document.h"

namespace zelmar::renderer {
namespace {

namespace fs = std::filesystem;
using namespace ffmpeg::testing;  // NOLINT: the test media helpers

// The real FFmpeg behind the renderer's interfaces, with hooks that let a
// test see each request and break or cancel one of them.
class RealFFmpeg final : public FFmpeg, public FrameRenderer {
 public:
  ffmpeg::Tools mp4{FFmpegPath(), FFprobePath()};
  // Called with each request before it runs; may change it.
  std::function<void(ffmpeg::CutRenderSpec&)> onSpec;
  // Called with each fraction before the renderer sees it.
  std::function<void(const ffmpeg::CutRenderSpec&, double)> onFraction;
  // Called after a render succeeded, before the renderer sees the result.
  std::function<void()> afterRender;
  mutable std::mutex mu;  // guards the records below; RenderAll calls from several threads
  mutable std::vector<ffmpeg::CutRenderSpec> specs;
  mutable std::vector<std::string> documents;  // the subtitle document of each request
  // Requests inside mp4.CutAndRender at this moment; mostInFlight keeps the highest value reached.
  mutable int inFlight = 0;
  mutable int mostInFlight = 0;

  Result<std::string> CutAndRender(const Context& ctx, const ffmpeg::CutRenderSpec& in,
                                   const ffmpeg::ProgressCallback& onProgress) override {
    // Comes before the counting, so a thread held back in onSpec is not yet in flight, and the
    // changed copy is what FFmpeg gets.
    ffmpeg::CutRenderSpec cut = note(in);
    {
      std::lock_guard lock(mu);
      mostInFlight = std::max(mostInFlight, ++inFlight);
    }
    Result<std::string> out = mp4.CutAndRender(ctx, cut, [&](double x) {
      // The hook runs first, so a cancellation made in it is in force before the renderer hears of
      // the fraction.
      if (onFraction) onFraction(cut, x);
      if (onProgress) onProgress(x);
    });
    {
      std::lock_guard lock(mu);
      --inFlight;
    }
    // Skipped after a failure, so a test using it knows that FFmpeg itself succeeded.
    if (out && afterRender) afterRender();
    return out;
  }

  Result<std::string> RenderFrame(const Context& ctx, const ffmpeg::CutRenderSpec& in,
                                  int64_t positionMs) override {
    // Previews go through note as well, so their requests and documents land in the same records
    // as those of clips.
    return mp4.RenderFrame(ctx, note(in), positionMs);
  }

 private:
  ffmpeg::CutRenderSpec note(const ffmpeg::CutRenderSpec& in) const {
    ffmpeg::CutRenderSpec cut = in;
    // Called without mu, since hooks may make several threads wait for each other here; holding
    // the lock would keep the others from arriving.
    if (onSpec) onSpec(cut);
    std::stringstream doc;
    // Read now because the file is gone once the render returns. A request without a document
    // records an empty string, which keeps documents and specs at matching positions.
    if (!cut.AssPath.empty()) doc << std::ifstream(cut.AssPath).rdbuf();
    std::lock_guard lock(mu);
    specs.push_back(cut);
    documents.push_back(doc.str());
    return cut;
  }
};

model::SubtitleSegment Segment(int64_t start, int64_t end, std::string text) {
  model::SubtitleSegment s;
  s.StartMs = start;
  s.EndMs = end;
  s.Text = std::move(text);
  return s;
}

// Start and end are positions in the source in milliseconds, as are the times of the segments.
model::Clip ClipOf(int64_t index, int64_t start, int64_t end,
                   std::vector<model::SubtitleSegment> segments = {}) {
  model::Clip c;
  c.Index = index;
  c.StartMs = start;
  c.EndMs = end;
  c.Segments = std::move(segments);
  c.Status = "pending";
  return c;
}

// A missing file reads as an empty string, so a test that compares two reads must first make sure
// there was something to read.
std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// Names in `dir` that start with `prefix`.
std::vector<std::string> Leftovers(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing folder yields no entries instead of throwing, so it counts as
  // having no leftovers.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

class Render : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Shared by the whole suite because the tests only read from it; what they write goes to out_,
    // which is new for each test.
    media_ = new TempDir();
    // Four seconds cover the clips used below, which end at 3000 ms at the latest. The source is
    // wide while the default project is tall, so the renders also have to change the shape.
    MakeSource(*media_ / "src.mp4", {.Width = 640, .Height = 360, .Seconds = 4});
    MakePNG(*media_ / "red.png", "red", 100, 20);
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  Render() {
    project_.Name = "test";
    project_.VideoPath = *media_ / "src.mp4";
    project_.OutputDir = out_ / "project";
    project_.Aspect = {9, 16};
    // A family expected to resolve to itself, which lets the preview test require that no fallback
    // is flagged.
    project_.Subtitle.FontFamily = "DejaVu Sans";
    project_.Subtitle.FontSizePx = 72;
    project_.Subtitle.ColorHex = "#FFFFFF";
    project_.Subtitle.OutlineHex = "#000000";
    // On the 720 × 1280 canvas, 50 % and 80 % place the cue at (360, 1024), the point the document
    // and pixel checks below rely on.
    project_.Subtitle.XPct = 50;
    project_.Subtitle.YPct = 80;
  }

  std::string Rendered() const { return project_.OutputDir + "/rendered"; }

  static TempDir* media_;
  TempDir out_;
  model::ProjectData project_;
  RealFFmpeg ff_;
};

TempDir* Render::media_ = nullptr;

TEST_F(Render, ClipIsPromotedUnderItsNumberWithItsSidecar) {
  // The segment begins 100 ms before the clip, so its cue overlaps the clip's start.
  model::Clip clip = ClipOf(7, 1000, 2000, {Segment(900, 1500, "hello")});
  std::vector<double> fractions;
  Result<std::string> out = RenderClip(
      Context::Background(), ff_, [&](double x) { fractions.push_back(x); }, clip, project_);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, Rendered() + "/clip_007.mp4");
  EXPECT_EQ(ProbeEntry(*out, "v:0", "stream=width,height"), "720,1280");
  // The expected document needs the resolved style, because the renderer writes the font the
  // system picks and not the one requested.
  ResolvedStyle style = resolveStyle(Context::Background(), project_.Subtitle);
  EXPECT_EQ(ReadFile(Rendered() + "/clip_007.ass"), buildAss(style.Style, 720, 1280, clip));
  // The promoted sidecar must be the very document FFmpeg was given.
  EXPECT_EQ(ReadFile(Rendered() + "/clip_007.ass"), ff_.documents.at(0));
  EXPECT_TRUE(Leftovers(Rendered(), ".render-").empty());
  // Checks that no permission bit outside 0755 is set, not that the mode equals 0755, since the
  // process's umask may take bits away.
  EXPECT_EQ(fs::status(Rendered()).permissions() & ~fs::perms(0755), fs::perms::none);
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1);

  // The request: the temporary files inside a .render-clip_007- folder.
  const ffmpeg::CutRenderSpec& cut = ff_.specs.at(0);
  std::string tmp = fs::path(cut.OutPath).parent_path().string();
  // The scratch folder must be directly inside the rendered folder, so that promotion is a plain
  // rename.
  EXPECT_EQ(fs::path(tmp).parent_path().string(), Rendered());
  EXPECT_TRUE(fs::path(tmp).filename().string().starts_with(".render-clip_007-"));
  EXPECT_EQ(fs::path(cut.OutPath).filename(), "clip_007.mp4");
  EXPECT_EQ(cut.AssPath, tmp + "/clip_007.ass");
  EXPECT_EQ(cut.StartMs, 1000);
  EXPECT_EQ(cut.EndMs, 2000);
  EXPECT_EQ(cut.CanvasWidth, 720);
  EXPECT_EQ(cut.CanvasHeight, 1280);
  EXPECT_EQ(cut.Subtitle, style.Style);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(Render, ClipWithoutSegmentsHasNoDocumentInTheGraphButASidecar) {
  Result<std::string> out =
      RenderClip(Context::Background(), ff_, nullptr, ClipOf(0, 0, 1000), project_);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The request carries no path although a document was written; the sidecar read below shows that
  // it was.
  EXPECT_TRUE(ff_.specs.at(0).AssPath.empty());
  std::string sidecar = ReadFile(Rendered() + "/clip_000.ass");
  EXPECT_TRUE(sidecar.starts_with("[Script Info]\n"));
  EXPECT_EQ(sidecar.find("Dialogue"), std::string::npos);
}

TEST_F(Render, RequiredFieldsAndAnUncreatableFolder) {
  struct Case {
    const char* name;
    void (*edit)(model::ProjectData&);
    std::string_view wantPrefix;
  };
  const Case cases[] = {
      {"no output folder",
       [](model::ProjectData& p) {
         // Both fields are cleared to pin down the order of the checks: the output folder is
         // reported first.
         p.OutputDir.clear();
         p.VideoPath.clear();
       },
       "renderer: OutputDir is required"},
      {"no video", [](model::ProjectData& p) { p.VideoPath.clear(); },
       "renderer: VideoPath is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::ProjectData p = project_;
    c.edit(p);
    Result<std::string> out =
        RenderClip(Context::Background(), ff_, nullptr, ClipOf(0, 0, 1000), p);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.wantPrefix);
  }
  // A file where the folder must go.
  fs::create_directories(project_.OutputDir);
  // A regular file at the path of the rendered folder keeps that folder from being created.
  std::ofstream(Rendered()) << "in the way";
  Result<std::string> out =
      RenderClip(Context::Background(), ff_, nullptr, ClipOf(0, 0, 1000), project_);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Message().starts_with("renderer: creating " + Rendered() + ": "))
      << out.error().Message();
  // None of the three failures may get as far as an FFmpeg request.
  EXPECT_TRUE(ff_.specs.empty());
}

TEST_F(Render, FailingOrCancelledRenderKeepsThePreviousFile) {
  model::Clip clip = ClipOf(7, 0, 1000, {Segment(0, 1000, "one")});
  ASSERT_TRUE(RenderClip(Context::Background(), ff_, nullptr, clip, project_).has_value());
  // The bytes of a successful render, against which the files are compared after the two renders
  // that must not replace them.
  std::string before = ReadFile(Rendered() + "/clip_007.mp4");
  std::string beforeAss = ReadFile(Rendered() + "/clip_007.ass");
  ASSERT_FALSE(before.empty());

  // FFmpeg fails: the source is gone.
  model::ProjectData broken = project_;
  broken.VideoPath = out_ / "missing.mp4";
  // With a different text, a sidecar promoted by mistake would no longer match beforeAss.
  clip.Segments[0].Text = "two";
  Result<std::string> out = RenderClip(Context::Background(), ff_, nullptr, clip, broken);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Message().starts_with("renderer: clip 7: ffmpeg render failed (exit "))
      << out.error().Message();
  // The FFmpeg failure must still be reachable through the "renderer: clip 7" wrapping, so callers
  // can inspect it.
  EXPECT_NE(As<ffmpeg::RunError>(out.error()), nullptr);

  // Cancelled in the middle of the render.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels at the first fraction reported, when FFmpeg is certain to be running.
  ff_.onFraction = [cancel = cancel](const ffmpeg::CutRenderSpec&, double) { cancel(); };
  out = RenderClip(ctx, ff_, nullptr, clip, project_);
  ASSERT_FALSE(out.has_value());
  // Is looks through the wrapping; the next check pins the complete message.
  EXPECT_TRUE(Is(out.error(), ErrCanceled())) << out.error().Message();
  EXPECT_EQ(out.error().Message(), "renderer: clip 7: context canceled");

  EXPECT_EQ(ReadFile(Rendered() + "/clip_007.mp4"), before);
  EXPECT_EQ(ReadFile(Rendered() + "/clip_007.ass"), beforeAss);
  EXPECT_TRUE(Leftovers(Rendered(), ".render-").empty());
  // Covers the successful, the failed and the cancelled run alike: none may leave its scratch
  // folder.
  for (const ffmpeg::CutRenderSpec& cut : ff_.specs) {
    EXPECT_FALSE(fs::exists(fs::path(cut.OutPath).parent_path()));
  }

  // A render that succeeds replaces both files.
  ff_.onFraction = nullptr;
  ASSERT_TRUE(RenderClip(Context::Background(), ff_, nullptr, clip, project_).has_value());
  EXPECT_NE(ReadFile(Rendered() + "/clip_007.ass"), beforeAss);
  // The cue text follows the closing brace of the placement override and ends the line, so this
  // finds the new text as a whole cue.
  EXPECT_NE(ReadFile(Rendered() + "/clip_007.ass").find("}two\n"), std::string::npos);
  EXPECT_NE(ReadFile(Rendered() + "/clip_007.mp4"), before);
}

TEST_F(Render, CancelledAfterFFmpegFinishedPromotesNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Fires between FFmpeg's success and the renderer's own look at the token, the moment this test
  // is about.
  ff_.afterRender = [cancel = cancel] { cancel(); };
  model::Clip clip = ClipOf(4, 0, 1000, {Segment(0, 1000, "x")});
  Result<std::string> out = RenderClip(ctx, ff_, nullptr, clip, project_);
  ASSERT_FALSE(out.has_value());
  // The token's own error, not a clip failure: FFmpeg itself succeeded.
  EXPECT_TRUE(out.error().SameAs(ErrCanceled())) << out.error().Message();
  // Neither file may appear, because the token is checked before the first rename.
  EXPECT_FALSE(fs::exists(Rendered() + "/clip_004.mp4"));
  EXPECT_FALSE(fs::exists(Rendered() + "/clip_004.ass"));
  EXPECT_TRUE(Leftovers(Rendered(), ".render-").empty());
}

TEST_F(Render, PromotionFailures) {
  model::Clip clip = ClipOf(3, 0, 1000, {Segment(0, 1000, "x")});
  // A folder with content where the video must go: the rename fails.
  fs::create_directories(Rendered() + "/clip_003.mp4");
  // The content makes sure the folder cannot simply be replaced by the file.
  std::ofstream(Rendered() + "/clip_003.mp4/keep") << "x";
  Result<std::string> out = RenderClip(Context::Background(), ff_, nullptr, clip, project_);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Message().starts_with("renderer: promoting video: "))
      << out.error().Message();
  EXPECT_TRUE(Leftovers(Rendered(), ".render-").empty());
  // The sidecar is moved after the video, so a failed video promotion must leave none behind.
  EXPECT_FALSE(fs::exists(Rendered() + "/clip_003.ass"));

  // The same in the sidecar's place: only a warning, the video counts.
  fs::remove_all(Rendered() + "/clip_003.mp4");
  fs::create_directories(Rendered() + "/clip_003.ass");
  std::ofstream(Rendered() + "/clip_003.ass/keep") << "x";
  out = RenderClip(Context::Background(), ff_, nullptr, clip, project_);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, Rendered() + "/clip_003.mp4");
  EXPECT_TRUE(fs::is_regular_file(*out));
  EXPECT_TRUE(Leftovers(Rendered(), ".render-").empty());
}

TEST_F(Render, BannerAndCuePixels) {
  project_.Banner.ImagePath = *media_ / "red.png";
  // The position puts the banner's middle at (360, 128): 50 % of 720 and 10 % of 1280. That is
  // where red is expected below.
  project_.Banner.WidthPct = 80;
  project_.Banner.XPct = 50;
  project_.Banner.YPct = 10;
  Result<std::string> plain =
      RenderClip(Context::Background(), ff_, nullptr, ClipOf(0, 1000, 2000), project_);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  // The same source range as the plain render, so the cue is the one thing that differs between
  // the two pictures.
  Result<std::string> cued =
      RenderClip(Context::Background(), ff_, nullptr,
                 ClipOf(1, 1000, 2000, {Segment(1000, 2000, "MMMMMM")}), project_);
  ASSERT_TRUE(cued.has_value()) << cued.error().Message();

  Frame without = DecodeFrame(*plain, 720, 1280, 0.5);
  Frame with = DecodeFrame(*cued, 720, 1280, 0.5);
  EXPECT_TRUE(IsRed(without.Around(360, 128)));
  // The middle of the canvas must not be red, which shows the banner covers its own place and not
  // the whole frame.
  EXPECT_FALSE(IsRed(without.Around(360, 640)));
  // Row 1024 is 80 % of 1280, the centre of the cue. Wide letters make the number of changed
  // pixels large.
  EXPECT_GT(ChangedPixels(with, without, 360, 1024, 40), 200);
  // Away from the cue the two renders agree.
  EXPECT_EQ(ChangedPixels(with, without, 360, 300, 40), 0);
}

// Keeps what RenderAll reports. The callbacks hold a pointer to the recorder, so it must outlive
// the render.
struct Recorder {
  std::vector<model::Clip> clips;
  std::vector<model::JobProgress> progress;
  std::vector<std::string> order;  // "clip <index> <status>" and "progress <clipPct>"
  std::mutex mu;

  JobProgressCallback OnProgress() {
    return [this](const model::JobProgress& p) {
      std::lock_guard lock(mu);
      progress.push_back(p);
      // How many fractions lie between the ends differs from run to run, so order keeps only the
      // starts and ends, which can be compared exactly.
      if (p.ClipPct == 0 || p.ClipPct == 1) {
        std::string entry = "progress " + std::to_string(p.ClipIndex) + " " +
                            std::to_string(static_cast<int>(p.ClipPct));
        // FFmpeg may report the end more than once; one entry stands for them.
        if (order.empty() || order.back() != entry) order.push_back(entry);
      }
    };
  }
  ClipCallback OnClip() {
    return [this](const model::Clip& c) {
      std::lock_guard lock(mu);
      clips.push_back(c);
      order.push_back("clip " + std::to_string(c.Index) + " " + c.Status);
    };
  }
};

// The start times 0, 1000 and 2000 identify the clips in the hooks. The version and the old error
// on the first two let tests see one raised and the other cleared, and the third clip has no
// subtitles.
model::List<model::Clip> ThreeClips() {
  model::List<model::Clip> clips = {ClipOf(10, 0, 1000, {Segment(0, 800, "a")}),
                                    ClipOf(11, 1000, 2000, {Segment(1000, 1800, "b")}),
                                    ClipOf(12, 2000, 3000)};
  clips[0].OutputVersion = 3;
  clips[1].Error = "old failure";
  return clips;
}

TEST_F(Render, AllClipsInOrderWithAFailureInTheMiddle) {
  ff_.onSpec = [](ffmpeg::CutRenderSpec& cut) {
    // Breaks just the middle clip, so a test can see that the one after it still renders.
    if (cut.StartMs == 1000) cut.VideoPath = "/nonexistent/source.mp4";
  };
  Recorder rec;
  model::RenderAllResult res =
      RenderAll(Context::Background(), ff_, ThreeClips(), project_, rec.OnProgress(), rec.OnClip());
  // A failed clip is recorded in the clip itself; the list as a whole carries an error only for a
  // cancellation.
  ASSERT_FALSE(res.Err) << res.Err.Message();
  ASSERT_EQ(res.Clips.size(), 3u);
  EXPECT_EQ(res.Clips[0].Status, "done");
  EXPECT_EQ(res.Clips[0].OutputPath, Rendered() + "/clip_010.mp4");
  // Raised by one from the 3 that ThreeClips sets; the failed clip below keeps its 0.
  EXPECT_EQ(res.Clips[0].OutputVersion, 4u);
  EXPECT_EQ(res.Clips[1].Status, "failed");
  EXPECT_TRUE(res.Clips[1].Error.starts_with("renderer: clip 11: ffmpeg render failed (exit "))
      << res.Clips[1].Error;
  EXPECT_EQ(res.Clips[1].OutputVersion, 0u);
  EXPECT_EQ(res.Clips[1].OutputPath, "");
  EXPECT_EQ(res.Clips[2].Status, "done");
  EXPECT_EQ(res.Clips[2].Error, "");
  EXPECT_TRUE(fs::exists(Rendered() + "/clip_012.mp4"));
  EXPECT_FALSE(fs::exists(Rendered() + "/clip_011.mp4"));

  // One job makes this order fixed. "progress 10 1" appears twice: once from FFmpeg's last
  // fraction and once after the clip was marked done. The failed clip has just the second kind.
  EXPECT_EQ(rec.order, (std::vector<std::string>{
                           "clip 10 rendering", "progress 10 0", "progress 10 1", "clip 10 done",
                           "progress 10 1", "clip 11 rendering", "progress 11 0", "clip 11 failed",
                           "progress 11 1", "clip 12 rendering", "progress 12 0", "progress 12 1",
                           "clip 12 done", "progress 12 1"}));
  // The clip callback sees the cleared error while the clip renders.
  EXPECT_EQ(rec.clips[2].Index, 11);
  EXPECT_EQ(rec.clips[2].Status, "rendering");
  EXPECT_EQ(rec.clips[2].Error, "");

  // Progress: rising from 0 to 1, each clip's share in its own third.
  ASSERT_FALSE(rec.progress.empty());
  EXPECT_EQ(rec.progress.front().Pct, 0);
  EXPECT_EQ(rec.progress.back().Pct, 1);
  double last = 0;
  int startsOfSecond = 0;
  for (const model::JobProgress& p : rec.progress) {
    EXPECT_EQ(p.Stage, "rendering");
    EXPECT_EQ(p.JobID, "");
    EXPECT_EQ(p.RunID, "");
    EXPECT_EQ(p.Message, "");
    // The small tolerance allows for rounding in the sums.
    EXPECT_GE(p.Pct, last - 1e-12);
    last = p.Pct;
    int pos = static_cast<int>(p.ClipIndex - 10);
    // All three clips weigh 1, so clip 11 half done gives (1 + 0.5) / 3 = 0.5.
    EXPECT_NEAR(p.Pct, (pos + p.ClipPct) / 3, 1e-12);
    if (p.ClipIndex == 11 && p.ClipPct == 0) {
      ++startsOfSecond;
      EXPECT_NEAR(p.Pct, 1.0 / 3, 1e-12);
    }
  }
  EXPECT_EQ(startsOfSecond, 1);
}

TEST_F(Render, CancellationStopsAfterMarkingTheCurrentClip) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ff_.onFraction = [cancel = cancel](const ffmpeg::CutRenderSpec& cut, double) {
    // The second clip cancels itself while its FFmpeg runs; the first has already finished by
    // then.
    if (cut.StartMs == 1000) cancel();
  };
  Recorder rec;
  model::RenderAllResult res = RenderAll(ctx, ff_, ThreeClips(), project_, nullptr, rec.OnClip());
  EXPECT_TRUE(res.Err.SameAs(ErrCanceled())) << res.Err.Message();
  ASSERT_EQ(res.Clips.size(), 3u);
  EXPECT_EQ(res.Clips[0].Status, "done");
  EXPECT_EQ(res.Clips[1].Status, "failed");
  EXPECT_EQ(res.Clips[1].Error, "renderer: clip 11: context canceled");
  // Comparing the whole clip shows that not only its status but also its paths and version stayed
  // as listed.
  EXPECT_EQ(res.Clips[2], ThreeClips()[2]);  // untouched
  // The third clip made no request at all.
  EXPECT_EQ(ff_.specs.size(), 2u);
  EXPECT_TRUE(rec.progress.empty());
  EXPECT_TRUE(Leftovers(Rendered(), ".render-").empty());
  EXPECT_FALSE(fs::exists(Rendered() + "/clip_011.mp4"));

  // Already cancelled: nothing starts, the list comes back as it was.
  res = RenderAll(ctx, ff_, ThreeClips(), project_, nullptr, rec.OnClip());
  // The token from the first run is still ended, so the worker stops before taking a position and
  // no clip is marked failed.
  EXPECT_TRUE(res.Err.SameAs(ErrCanceled()));
  EXPECT_EQ(res.Clips, ThreeClips());
}

// Lets `parties` threads wait for each other; a party that waits longer
// than a few seconds goes on, so a renderer that never runs them together
// fails the test instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : parties_(parties) {}
  // Whether all parties arrived.
  bool ArriveAndWait() {
    std::unique_lock lock(mu_);
    // The count is not reset, so threads arriving after the group is complete pass straight
    // through.
    ++arrived_;
    cv_.notify_all();
    // Returns whether the count was reached, also after a timeout, which the tests turn into a
    // failed expectation.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= parties_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int parties_;
  int arrived_ = 0;
};

TEST_F(Render, ParallelClipsKeepTheirOwnCallbacksAndTheListOrder) {
  // All three requests must be under way together before any one runs.
  Rendezvous together(3);
  // Atomic because the hook runs on three threads; it can only go from true to false.
  std::atomic<bool> allTogether = true;
  ff_.onSpec = [&](ffmpeg::CutRenderSpec& cut) {
    if (cut.StartMs == 1000) cut.VideoPath = "/nonexistent/source.mp4";
    if (!together.ArriveAndWait()) allTogether = false;
  };
  Recorder rec;
  model::RenderAllResult res = RenderAll(Context::Background(), ff_, ThreeClips(), project_,
                                         rec.OnProgress(), rec.OnClip(), 3);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  EXPECT_TRUE(allTogether);
  // Two and not three: counting starts after the hook, and the broken request may end before both
  // others are counted.
  EXPECT_GE(ff_.mostInFlight, 2);
  ASSERT_EQ(res.Clips.size(), 3u);
  // The results must come back in list order, whichever clip ended first.
  EXPECT_EQ(res.Clips[0].Index, 10);
  EXPECT_EQ(res.Clips[0].Status, "done");
  EXPECT_EQ(res.Clips[0].OutputVersion, 4u);
  EXPECT_EQ(res.Clips[1].Index, 11);
  EXPECT_EQ(res.Clips[1].Status, "failed");
  EXPECT_TRUE(res.Clips[1].Error.starts_with("renderer: clip 11: ffmpeg render failed (exit "))
      << res.Clips[1].Error;
  EXPECT_EQ(res.Clips[2].Index, 12);
  EXPECT_EQ(res.Clips[2].Status, "done");
  EXPECT_EQ(res.Clips[2].OutputPath, Rendered() + "/clip_012.mp4");
  EXPECT_TRUE(fs::exists(Rendered() + "/clip_010.mp4"));
  EXPECT_FALSE(fs::exists(Rendered() + "/clip_011.mp4"));
  EXPECT_TRUE(Leftovers(Rendered(), ".render-").empty());

  // Each clip's own calls in their order, however the clips interleave.
  for (const auto& [index, end] : {std::pair{10, "done"}, {11, "failed"}, {12, "done"}}) {
    // Filters the shared log down to one clip, since entries of different clips may interleave in
    // many ways.
    std::string id = std::to_string(index);
    std::vector<std::string> own;
    for (const std::string& e : rec.order) {
      if (e.starts_with("clip " + id + " ") || e.starts_with("progress " + id + " ")) {
        own.push_back(e);
      }
    }
    std::vector<std::string> want = {"clip " + id + " rendering", "progress " + id + " 0"};
    // A successful clip reports a full fraction from FFmpeg before its status changes; the failed
    // one goes straight to its end.
    if (std::string_view(end) == "done") want.push_back("progress " + id + " 1");
    want.push_back("clip " + id + " " + end);
    want.push_back("progress " + id + " 1");
    EXPECT_EQ(own, want) << "clip " << index;
  }
  // Every report carries each clip rendering at the time with its own
  // fraction, whichever clip it is about: with all three under way together,
  // some report names all three, and the reported clip is always among them
  // while it renders.
  bool allThree = false;
  for (const model::JobProgress& p : rec.progress) {
    std::set<int64_t> named;
    for (const model::ClipFraction& c : p.Clips) {
      named.insert(c.ClipIndex);
      EXPECT_GE(c.ClipPct, 0);
      EXPECT_LE(c.ClipPct, 1);
    }
    if (named == std::set<int64_t>{10, 11, 12}) allThree = true;
    // At 1 the clip may already have left the list of running ones, as its last report comes after
    // that, so only fractions in between are checked for it.
    if (p.ClipPct > 0 && p.ClipPct < 1) {
      EXPECT_TRUE(named.contains(p.ClipIndex)) << p.ClipIndex;
    }
  }
  EXPECT_TRUE(allThree);
  // The overall fraction starts at 0, never goes back and ends at 1.
  ASSERT_FALSE(rec.progress.empty());
  EXPECT_EQ(rec.progress.front().Pct, 0);
  EXPECT_NEAR(rec.progress.back().Pct, 1, 1e-12);
  double last = 0;
  for (const model::JobProgress& p : rec.progress) {
    // With clips ending in no fixed order the exact value cannot be predicted, but it may neither
    // fall nor pass 1.
    EXPECT_GE(p.Pct, last - 1e-12);
    EXPECT_LE(p.Pct, 1 + 1e-12);
    last = p.Pct;
  }
}

TEST_F(Render, CancellingAParallelRenderEndsEveryRunningClip) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Both running clips report before either may go on; then one cancels
  // while the other's FFmpeg still runs.
  Rendezvous bothRunning(2);
  std::atomic<bool> sawBoth = true;
  std::mutex onceMu;
  std::set<int64_t> reported;
  ff_.onFraction = [&, cancel = cancel](const ffmpeg::CutRenderSpec& cut, double) {
    {
      std::lock_guard lock(onceMu);
      // Only a clip's first fraction takes part in the meeting; later ones return at once and do
      // not wait or cancel again.
      if (!reported.insert(cut.StartMs).second) return;
    }
    if (!bothRunning.ArriveAndWait()) sawBoth = false;
    // Reached after both clips have arrived, so the other FFmpeg run is under way when the token
    // ends.
    if (cut.StartMs == 0) cancel();
  };
  Recorder rec;
  model::RenderAllResult res =
      RenderAll(ctx, ff_, ThreeClips(), project_, nullptr, rec.OnClip(), 2);
  EXPECT_TRUE(res.Err.SameAs(ErrCanceled())) << res.Err.Message();
  EXPECT_TRUE(sawBoth);
  ASSERT_EQ(res.Clips.size(), 3u);
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(res.Clips[i].Status, "failed") << i;
    // Only the end is compared, as the beginning names the clip.
    EXPECT_TRUE(res.Clips[i].Error.ends_with("context canceled")) << res.Clips[i].Error;
    EXPECT_FALSE(fs::exists(Rendered() + "/" + clipBaseName(res.Clips[i].Index) + ".mp4"));
  }
  EXPECT_EQ(res.Clips[2], ThreeClips()[2]);  // never started
  EXPECT_EQ(ff_.specs.size(), 2u);
  EXPECT_TRUE(Leftovers(Rendered(), ".render-").empty());
}

TEST_F(Render, CanvasesOfAClipRenderInTurnAsChosen) {
  model::ExtraCanvas square;
  square.Width = 1;
  square.Height = 1;
  // On the 720 × 720 canvas, 50 % and 20 % place the cue at (360, 144), unlike the project's own
  // 80 %.
  square.Subtitle = model::SubtitlePlacement{50, 20};
  project_.ExtraAspects = {square};
  model::List<model::Clip> clips = ThreeClips();
  // The third clip gets no extra canvas, so its default choice is the main one alone.
  for (size_t i : {0u, 1u}) clips[i].Canvases = {{1, 1, "", 0, "", false}};
  // The first clip on 1:1 only, the second on both, the third as it comes.
  std::vector<model::CanvasChoice> choices = {{false, {0}}, {true, {0}}};
  Recorder rec;
  model::RenderAllResult res = RenderAll(Context::Background(), ff_, clips, project_,
                                         rec.OnProgress(), rec.OnClip(), 1, choices);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  const std::string squareDir = Rendered() + "/1x1";
  EXPECT_EQ(res.Clips[0].Status, "done");
  // The main canvas was not chosen, so the clip's own path and version stay as they were and only
  // its square canvas moves on.
  EXPECT_EQ(res.Clips[0].OutputPath, "");
  EXPECT_EQ(res.Clips[0].OutputVersion, 3u);
  EXPECT_EQ(res.Clips[0].Canvases[0].OutputPath, squareDir + "/clip_010.mp4");
  EXPECT_EQ(res.Clips[0].Canvases[0].OutputVersion, 1u);
  EXPECT_EQ(res.Clips[1].OutputPath, Rendered() + "/clip_011.mp4");
  EXPECT_EQ(res.Clips[1].OutputVersion, 1u);
  EXPECT_EQ(res.Clips[1].Canvases[0].OutputPath, squareDir + "/clip_011.mp4");
  EXPECT_EQ(res.Clips[2].OutputPath, Rendered() + "/clip_012.mp4");
  // The first clip's video may exist in the square folder but not beside the main ones.
  EXPECT_FALSE(fs::exists(Rendered() + "/clip_010.mp4"));
  EXPECT_EQ(ProbeEntry(squareDir + "/clip_011.mp4", "v:0", "stream=width,height"), "720,720");
  EXPECT_TRUE(Leftovers(squareDir, ".render-").empty());
  EXPECT_TRUE(Leftovers(Rendered(), ".render-").empty());

  // The 1:1 requests: its canvas, its own subtitle placement, the shared style.
  ASSERT_EQ(ff_.specs.size(), 4u);
  EXPECT_EQ(ff_.specs[0].CanvasWidth, 720);
  EXPECT_EQ(ff_.specs[0].CanvasHeight, 720);
  EXPECT_NE(ff_.documents[0].find("PlayResY: 720\n"), std::string::npos);
  EXPECT_NE(ff_.documents[0].find("{\\an5\\pos(360,144)}a"), std::string::npos);
  // Clip 11 asks for both canvases, and the main one has to come first.
  EXPECT_EQ(ff_.specs[1].CanvasHeight, 1280);
  EXPECT_NE(ff_.documents[1].find("{\\an5\\pos(360,1024)}b"), std::string::npos);
  EXPECT_EQ(ReadFile(squareDir + "/clip_011.ass"), ff_.documents[2]);

  // One "rendering" and one end per clip; the share counts four renders.
  EXPECT_EQ(std::count(rec.order.begin(), rec.order.end(), "clip 11 rendering"), 1);
  EXPECT_EQ(std::count(rec.order.begin(), rec.order.end(), "clip 11 done"), 1);
  double last = 0;
  for (const model::JobProgress& p : rec.progress) {
    EXPECT_GE(p.Pct, last - 1e-12);
    last = p.Pct;
    if (p.ClipIndex == 11) {
      // Clip 11 weighs 2 of 4 and follows one finished render. With its main canvas done ClipPct
      // is 0.5, which gives (1 + 1) / 4 = 0.5.
      EXPECT_NEAR(p.Pct, (1 + 2 * p.ClipPct) / 4, 1e-12);
    }
  }
  EXPECT_NEAR(last, 1, 1e-12);
}

TEST(RenderJobs, EnvironmentThenSettingThenCores) {
  struct Case {
    const char* env;  // nullptr: unset
    int setting;
    int want;  // 0: chosen from the cores
  };
  // A positive number in the environment beats the setting. Zero, a negative, a word, trailing
  // letters and an empty value count as not given, and a setting of 0 or less leaves the choice to
  // the cores.
  const Case cases[] = {
      {"3", 0, 3},  {"3", 8, 3}, {"0", 5, 5},     {"-2", 5, 5},    {"two", 5, 5},
      {"4x", 0, 0}, {"", 6, 6},  {nullptr, 2, 2}, {nullptr, 0, 0}, {nullptr, -1, 0},
  };
  const char* saved = std::getenv("ZELMAR_RENDER_JOBS");
  // Copied because the pointer from getenv may stop being valid once the variable is changed.
  std::string keep = saved ? saved : "";
  for (const Case& c : cases) {
    if (c.env) {
      ::setenv("ZELMAR_RENDER_JOBS", c.env, 1);
    } else {
      ::unsetenv("ZELMAR_RENDER_JOBS");
    }
    int got = RenderJobs(c.setting);
    if (c.want > 0) {
      EXPECT_EQ(got, c.want) << (c.env ? c.env : "unset") << " " << c.setting;
    } else {
      EXPECT_GE(got, 1) << (c.env ? c.env : "unset") << " " << c.setting;
      // The default is at least 2 from two cores on and about a third of the cores beyond that, so
      // it does not exceed the machine's count. The 1u covers a library that reports 0.
      EXPECT_LE(got, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    }
  }
  if (saved) {
    ::setenv("ZELMAR_RENDER_JOBS", keep.c_str(), 1);
  } else {
    ::unsetenv("ZELMAR_RENDER_JOBS");
  }
}

// A thread count the environment gives reaches every clip's FFmpeg, which
// takes it in each of the places it goes (a misplaced option fails the render).
TEST_F(Render, FFmpegThreadsComeFromTheEnvironment) {
  const char* saved = std::getenv("ZELMAR_FFMPEG_THREADS");
  std::string keep = saved ? saved : "";
  struct Case {
    const char* env;  // nullptr: unset
    int want;
  };
  // Parsing alone is checked here, including a trailing space, which makes the value count as
  // absent.
  for (const Case& c :
       {Case{"2", 2}, Case{"0", 0}, Case{"-3", 0}, Case{"4 ", 0}, Case{"", 0}, Case{nullptr, 0}}) {
    if (c.env) {
      ::setenv("ZELMAR_FFMPEG_THREADS", c.env, 1);
    } else {
      ::unsetenv("ZELMAR_FFMPEG_THREADS");
    }
    EXPECT_EQ(FFmpegThreads(), c.want) << (c.env ? c.env : "unset");
  }
  ::setenv("ZELMAR_FFMPEG_THREADS", "2", 1);
  Result<std::string> out = RenderClip(Context::Background(), ff_, nullptr,
                                       ClipOf(3, 0, 1000, {Segment(0, 900, "hello")}), project_);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would see the changed value.
  if (saved) {
    ::setenv("ZELMAR_FFMPEG_THREADS", keep.c_str(), 1);
  } else {
    ::unsetenv("ZELMAR_FFMPEG_THREADS");
  }
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The request must carry the number; the probe after it shows that FFmpeg accepted the options
  // and made a proper video.
  EXPECT_EQ(ff_.specs.at(0).Threads, 2);
  EXPECT_EQ(ProbeEntry(*out, "v:0", "stream=width,height"), "720,1280");
}

TEST(RenderJobs, FromTheCores) {
  struct Case {
    int cores;
    int want;
  };
  // 0 stands for an unknown count and gives one job. 3 / 2.6 rounds to 1 and is raised to 2, 12 /
  // 2.6 = 4.6 gives 5, and 15 and 16 both land on 6.
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {6, 2}, {8, 3}, {12, 5}, {15, 6}, {16, 6}};
  for (const Case& c : cases) EXPECT_EQ(RenderJobsForCores(c.cores), c.want) << c.cores;
}

TEST_F(Render, PreviewCuesAndGeometry) {
  model::Script script;
  // The first two segments overlap from 1000 to 1500, the second ends exactly where the third
  // starts, and nothing covers times from 3400 on.
  script.Segments = {Segment(0, 1500, "first"), Segment(1000, 3000, "second"),
                     Segment(3000, 3400, "later")};
  struct Case {
    int64_t at;
    std::string fallback;
    std::vector<std::string> wantCues;
  };
  const Case cases[] = {
      {1200, "Sample", {"first", "second"}},  // two cues at the same place
      {3000, "Sample", {"later"}},            // a segment's start counts, its end does not
      {3600, "Sample", {"Sample"}},           // nothing covers: the fallback
      {3600, "", {}},                         // nothing at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + " " + c.fallback);
    // Cleared so that position 0 in both records belongs to this case.
    ff_.documents.clear();
    ff_.specs.clear();
    Result<PreviewResult> res =
        RenderPreview(Context::Background(), ff_, script, c.at, c.fallback, project_);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    // The two bytes that begin a JPEG stream.
    EXPECT_EQ(res->JPEG.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(res->Geometry.Width, 720);
    EXPECT_EQ(res->Geometry.Height, 1280);
    EXPECT_EQ(res->Geometry.Subtitle.FontFamily, "DejaVu Sans");
    EXPECT_FALSE(res->Geometry.FontFallback);
    std::string expected;
    for (const std::string& cue : c.wantCues) {
      // The times run from 0 to one second wherever the frame lies, since the made-up clip begins
      // at the requested position.
      expected +=
          "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,{\\an5\\pos(360,1024)}" + cue + "\n";
    }
    const std::string& doc = ff_.documents.at(0);
    // "Effect, Text\n" is 13 characters long, so the comparison starts right after the header line
    // and takes in the rest of the document; an extra cue would fail it.
    EXPECT_EQ(doc.substr(doc.find("Effect, Text\n") + 13), expected);
    const ffmpeg::CutRenderSpec& cut = ff_.specs.at(0);
    EXPECT_EQ(fs::path(cut.AssPath).filename(), "preview.ass");
    std::string scratch = fs::path(cut.AssPath).parent_path().string();
    EXPECT_TRUE(fs::path(scratch).filename().string().starts_with("zelmar-preview-"));
    // The scratch folder must be gone after a success too.
    EXPECT_FALSE(fs::exists(scratch));
  }
}

TEST_F(Render, PreviewShowsTheFallbackTextAtTheSubtitlePosition) {
  model::Script script;
  // The script is empty and the position fixed, so two calls differ in the fallback text alone.
  auto frameOf = [&](const std::string& fallback) {
    Result<PreviewResult> res =
        RenderPreview(Context::Background(), ff_, script, 2000, fallback, project_);
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    std::string file = out_ / (fallback.empty() ? "bare.jpg" : "fallback.jpg");
    std::ofstream(file, std::ios::binary) << (res ? res->JPEG : "");
    return DecodeFrame(file, 720, 1280);
  };
  Frame bare = frameOf("");
  Frame withText = frameOf("MMMMMM");
  // Many pixels must change around (360, 1024), the project's subtitle position, and none in the
  // area checked near the top.
  EXPECT_GT(ChangedPixels(withText, bare, 360, 1024, 40), 200);
  EXPECT_EQ(ChangedPixels(withText, bare, 360, 300, 40), 0);
}

TEST_F(Render, PreviewFailureIsReturnedAndTheScratchRemoved) {
  project_.VideoPath = out_ / "missing.mp4";
  Result<PreviewResult> res =
      RenderPreview(Context::Background(), ff_, model::Script{}, 0, "x", project_);
  ASSERT_FALSE(res.has_value());
  const ffmpeg::RunError* runErr = As<ffmpeg::RunError>(res.error());
  // The frame renderer's error comes back as a RunError that callers can still inspect.
  ASSERT_NE(runErr, nullptr) << res.error().Message();
  EXPECT_EQ(runErr->Stage, "preview");
  // The recorded request gives the folder's name, which is the one way to find it after the
  // failure.
  EXPECT_FALSE(fs::exists(fs::path(ff_.specs.at(0).AssPath).parent_path()));
}

// Regression: an unusable TMPDIR made the scratch folder throw instead of
// failing the preview.
TEST_F(Render, PreviewWithoutATemporaryFolderFails) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  std::string missing = out_ / "no-such-tmp";
  ::setenv("TMPDIR", missing.c_str(), 1);
  Result<PreviewResult> res =
      RenderPreview(Context::Background(), ff_, model::Script{}, 0, "x", project_);
  // Put back before the assertions, so that a failing one does not leave the unusable folder to
  // later tests.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Message().find(missing), std::string::npos) << res.error().Message();
  // The mkdtemp failure must keep its meaning as "does not exist", with the missing path in the
  // message checked above.
  EXPECT_TRUE(Is(res.error(), ErrNotExist())) << res.error().Message();
  // The failure comes before the frame renderer is asked for anything.
  EXPECT_TRUE(ff_.specs.empty());
}

// The system's font configuration with the aliases the package installs.
class WithFontAliases {
 public:
  explicit WithFontAliases(const TempDir& dir) : conf_(dir / "fonts.conf") {
    // Includes the system's configuration first and the aliases after it. Neither include may be
    // missing, so a wrong path is reported by fontconfig instead of being skipped.
    std::ofstream(conf_) << "<?xml version=\"1.0\"?>\n<fontconfig>\n"
                         << "  <include ignore_missing=\"no\">/etc/fonts/fonts.conf</include>\n"
                         << "  <include ignore_missing=\"no\">" << ZELMAR_FONT_ALIASES
                         << "</include>\n</fontconfig>\n";
    if (const char* old = std::getenv("FONTCONFIG_FILE")) old_ = old;
    // Set before the reload that follows, as fontconfig reads the variable when it loads its
    // configuration.
    setenv("FONTCONFIG_FILE", conf_.c_str(), 1);
    // The renderer asks fontconfig in this process too.
    FcInitReinitialize();
  }
  ~WithFontAliases() {
    // The variable is put back first and the configuration loaded after it; the other way round
    // this process would keep the aliases.
    if (old_) {
      setenv("FONTCONFIG_FILE", old_->c_str(), 1);
    } else {
      unsetenv("FONTCONFIG_FILE");
    }
    FcInitReinitialize();
  }

 private:
  std::string conf_;
  // Empty when the variable was not set, so the destructor can tell an unset variable from one set
  // to an empty string.
  std::optional<std::string> old_;
};

// Every family the interface offers renders with a font that is installed
// as itself, and the preview tells where that is not the family asked for.
TEST_F(Render, OfferedFamiliesResolveToInstalledFontsWithTheNoticeWhereReplaced) {
  // Stays in force to the end of the test, so the previews, the clip renders and the direct font
  // lookups see the same aliases.
  WithFontAliases aliases(out_);
  struct FamilyCase {
    std::string_view asked;
    std::string_view renders;
    bool notice;
  };
  // The notice is expected exactly where the family rendered differs from the one asked for, also
  // when the replacement has the same metrics.
  const FamilyCase kCases[] = {
      {"Inter", "Inter", false},           {"Helvetica", "Nimbus Sans", true},  // metric-compatible
      {"Arial", "Liberation Sans", true},                                       // metric-compatible
      {"Georgia", "DejaVu Serif", true},    // the alias: nearest serif
      {"Menlo", "DejaVu Sans Mono", true},  // the alias: a monospace face
  };
  model::Script script;
  script.Segments = {Segment(0, 2000, "Hello")};
  for (const FamilyCase& c : kCases) {
    SCOPED_TRACE(c.asked);
    project_.Subtitle.FontFamily = std::string(c.asked);
    // Emptied for each family, so back() below is the document of the clip rendered in this round.
    ff_.documents.clear();
    Result<PreviewResult> preview =
        RenderPreview(Context::Background(), ff_, script, 500, "", project_);
    ASSERT_TRUE(preview.has_value()) << preview.error().Message();
    EXPECT_EQ(preview->Geometry.Subtitle.FontFamily, c.renders);
    EXPECT_EQ(preview->Geometry.FontFallback, c.notice);

    // The clip goes through the same question as the preview; the document check below shows that
    // both settle on the same family.
    Result<std::string> out = RenderClip(Context::Background(), ff_, nullptr,
                                         ClipOf(0, 0, 1000, {Segment(0, 900, "Hello")}), project_);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_NE(ff_.documents.back().find("Style: Default," + std::string(c.renders) + ","),
              std::string::npos)
        << ff_.documents.back();
    // The family the document names is a font of its own, not a further
    // stand-in that libass would pick instead.
    Result<platform::ProcessOutput> match = platform::RunProcessOutput(
        Context::Background(),
        {.Path = "fc-match", .Args = {"-f", "%{family[0]}", "--", std::string(c.renders)}});
    // Asking for the replacement must give the replacement itself; a different answer would mean
    // the document names a font that is not installed.
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->Stdout, c.renders);
  }
}

}  // namespace
}  // namespace zelmar::renderer
