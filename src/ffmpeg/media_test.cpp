// The FFmpeg operations against the real ffmpeg and ffprobe, on small test
// media made by FFmpeg itself.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ffmpeg/testing/test_media.h"
#include "ffmpeg/tools.h"

namespace zelmar::ffmpeg {
namespace {

using namespace testing;  // NOLINT: the test media helpers

// Source media are encoded once for the whole suite into the shared `dir_`, while gtest builds a
// new fixture object, and so a fresh `work_`, for each test. Tests read sources through `Path` and
// write results under `work_`, so one test's output can't disturb another. Results are then
// checked from outside: by probing the written file or by decoding it and looking at pixels.
class Media : public ::testing::Test {
 protected:
  // gtest calls this once, before the first test of the suite. The sizes, lengths and the 1.2 s of
  // black are relied on by the expected values in the tests below, so change them together.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    MakeSource(*dir_ / "hd.mp4", {.Width = 1920, .Height = 1080, .Seconds = 2.5});
    MakeSource(*dir_ / "silent.mp4", {.Width = 640, .Height = 360, .Seconds = 2, .Audio = false});
    MakeSource(*dir_ / "dark-start.mp4",
               {.Width = 320, .Height = 180, .Seconds = 2.5, .Audio = false, .BlackSeconds = 1.2});
    MakePNG(*dir_ / "red.png", "red", 100, 20);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(std::string_view name) { return *dir_ / name; }

  // The window of 500 to 2000 ms gives a 1.5 s clip and fits both sources used with it: hd.mp4 is
  // 2.5 s long and silent.mp4 ends exactly at 2 s. Banner and cue document are left unset for the
  // test to fill in.
  CutRenderSpec Clip(std::string_view source, model::Aspect aspect, std::string_view out) {
    CutRenderSpec cut;
    cut.VideoPath = Path(source);
    cut.OutPath = work_ / out;
    cut.StartMs = 500;
    cut.EndMs = 2000;
    cut.Aspect = aspect;
    return cut;
  }

  Tools mp4_{FFmpegPath(), FFprobePath()};
  TempDir work_;
  static TempDir* dir_;
};

TempDir* Media::dir_ = nullptr;

TEST_F(Media, ProbeReadsTheRealFile) {
  Result<model::MediaInfo> info = mp4_.Probe(Context::Background(), Path("hd.mp4"));
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Width, 1920);
  EXPECT_EQ(info->Height, 1080);
  EXPECT_DOUBLE_EQ(info->Fps, 25);
  EXPECT_TRUE(info->HasAudio);
  // The tolerance is a little more than one frame, which lasts 40 ms at 25 frames a second.
  EXPECT_NEAR(info->DurationMs, 2500, 50);

  info = mp4_.Probe(Context::Background(), Path("silent.mp4"));
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_FALSE(info->HasAudio);
}

TEST_F(Media, ProbeOfAMissingFileIsAProbeRunError) {
  Result<model::MediaInfo> info = mp4_.Probe(Context::Background(), work_ / "nothing.mp4");
  ASSERT_FALSE(info.has_value());
  const RunError* runErr = As<RunError>(info.error());
  ASSERT_NE(runErr, nullptr) << info.error().Message();
  EXPECT_EQ(runErr->ExitCode, 1);
  EXPECT_TRUE(info.error().Message().starts_with("ffmpeg probe failed (exit 1): "))
      << info.error().Message();
  EXPECT_NE(info.error().Message().find("nothing.mp4"), std::string::npos);
}

TEST_F(Media, ExtractAudioWritesSixteenKilohertzMonoPCM) {
  std::string wav = work_ / "audio.wav";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the extraction starts.
  std::ofstream(wav) << "old";  // replaced
  ASSERT_FALSE(mp4_.ExtractAudio(Context::Background(), Path("hd.mp4"), wav));
  EXPECT_EQ(ProbeEntry(wav, "a:0", "stream=codec_name,sample_rate,channels"), "pcm_s16le,16000,1");
}

TEST_F(Media, GrabFrameGivesAJPEG) {
  Result<std::string> jpeg = mp4_.GrabFrame(Context::Background(), Path("hd.mp4"), 1500);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Message();
  ASSERT_GT(jpeg->size(), 2u);
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
  std::string file = work_ / "grab.jpg";
  std::ofstream(file, std::ios::binary) << *jpeg;
  // The grabbed frame keeps the size of the source; it is not scaled to a render canvas.
  EXPECT_EQ(ProbeEntry(file, "v:0", "stream=width,height"), "1920,1080");
}

TEST_F(Media, PosterPositionSkipsADarkOpening) {
  struct Case {
    const char* file;
    int64_t wantMs;
  };
  // Black until 1.2 s, 25 frames a second.
  for (auto [file, wantMs] : {Case{"hd.mp4", 0}, Case{"dark-start.mp4", 1200}}) {
    Result<int64_t> at = mp4_.PosterPosition(Context::Background(), Path(file));
    ASSERT_TRUE(at.has_value()) << file << ": " << at.error().Message();
    EXPECT_EQ(*at, wantMs) << file;
  }
  // The frame there is the first lit one.
  Result<int64_t> at = mp4_.PosterPosition(Context::Background(), Path("dark-start.mp4"));
  ASSERT_TRUE(at.has_value());
  // 1200 ms is frame 30 at 40 ms a frame, so the frame just before it, at 1160 ms, must still be
  // black. Checking both sides shows that the position is neither early nor late.
  for (auto [ms, lit] : {std::pair{*at - 40, false}, std::pair{*at, true}}) {
    Result<std::string> jpeg = mp4_.GrabFrame(Context::Background(), Path("dark-start.mp4"), ms);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Message();
    std::string file = work_ / "still.jpg";
    std::ofstream(file, std::ios::binary) << *jpeg;
    RGB mean = DecodeFrame(file, 320, 180).Around(160, 90, 80);
    // The sum of the three channels is compared with `lit`, so one line checks both the dark and
    // the lit case. A sum of 150 is an average of 50 a channel.
    EXPECT_EQ(mean.R + mean.G + mean.B > 150, lit)
        << ms << ": " << mean.R << "," << mean.G << "," << mean.B;
  }
  Result<int64_t> missing = mp4_.PosterPosition(Context::Background(), Path("nowhere.mp4"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("ffmpeg poster failed"))
      << missing.error().Message();
}

TEST(PosterPositionOf, FirstLitFrameOrTheBrightest) {
  // Frames at the given times with the given mean luma, as the metadata
  // filter prints them.
  auto frames = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    std::string out;
    int n = 0;
    for (auto [time, mean] : list) {
      out += Sprintf("frame:%d    pts:%d    pts_time:%s\n", n, n * 512, time);
      out += Sprintf("lavfi.signalstats.YAVG=%s\n", mean);
      ++n;
    }
    return out;
  };
  struct Case {
    std::string metadata;
    int64_t wantMs;
  };
  // A mean of 40 already counts as lit, and the first such frame wins even if a later one is
  // brighter: 90 at 1.2 s beats 200 at 1.24 s. With no lit frame the brightest is taken, so 30 at
  // 0.5 s gives 500. When the first frame is chosen the answer is 0, not its own time of 21 ms.
  // Times are rounded to the nearest millisecond: 0.0405 s gives 41.
  const Case cases[] = {
      {frames({{"0.021", "120.5"}, {"0.061", "16"}}), 0},  // lit from the start
      {frames({{"0", "16"}, {"0.04", "16.2"}, {"1.2", "90"}, {"1.24", "200"}}),
       1200},                                                      // the first lit frame
      {frames({{"0", "16"}, {"0.5", "30"}, {"1.0", "24"}}), 500},  // dark throughout
      {frames({{"0.021", "30"}, {"0.5", "20"}}), 0},               // nothing brighter
      {frames({{"0", "16"}, {"0.0405", "40"}}), 41},               // the threshold is lit
      {"", 0},
      {frames({{"0", "16"}, {"0.5", "oops"}, {"1", "25"}}), 1000},  // unreadable lines skipped
  };
  for (const Case& c : cases) EXPECT_EQ(posterPositionOf(c.metadata), c.wantMs) << c.metadata;
}

TEST_F(Media, ClipRendersOnTheCanvasWithAudioAndItsDuration) {
  struct Case {
    model::Aspect aspect;
    std::string source;
    std::string wantSize;
    bool wantAudio;
  };
  const Case cases[] = {
      {{9, 16}, "hd.mp4", "720,1280", true},
      {{16, 9}, "hd.mp4", "1280,720", true},
      {{9, 16}, "silent.mp4", "720,1280", false},  // no audio stream is made up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.wantSize);
    CutRenderSpec cut = Clip(c.source, c.aspect, "clip.mp4");
    std::vector<double> progress;
    Result<std::string> out =
        mp4_.CutAndRender(Context::Background(), cut, [&](double x) { progress.push_back(x); });
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, cut.OutPath);
    EXPECT_EQ(ProbeEntry(*out, "v:0", "stream=codec_name,width,height,pix_fmt"),
              "h264," + c.wantSize + ",yuv420p");
    double seconds = std::stod(ProbeEntry(*out, "v:0", "stream=duration"));
    // The clip runs from 500 to 2000 ms, hence 1.5 s. One frame, 0.04 s, may be gained or lost at
    // the cut, and the tiny extra term absorbs floating-point rounding.
    EXPECT_NEAR(seconds, 1.5, 1.0 / 25 + 1e-6);
    EXPECT_EQ(ProbeEntry(*out, "a", "stream=codec_name"), c.wantAudio ? "aac" : "");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1);
    // Equal neighbours pass, so progress may repeat a value but may not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  }
}

TEST_F(Media, BannerIsLaidOverTheCanvas) {
  CutRenderSpec cut = Clip("hd.mp4", {9, 16}, "banner.mp4");
  cut.Banner.ImagePath = Path("red.png");
  // The percentages refer to the 720x1280 canvas: 80% of 720 is 576 wide, 50% across is x = 360
  // and 10% down is y = 128, the point tested for red first.
  cut.Banner.WidthPct = 80;
  cut.Banner.XPct = 50;
  cut.Banner.YPct = 10;
  Result<std::string> out = mp4_.CutAndRender(Context::Background(), cut, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  Frame f = DecodeFrame(*out, 720, 1280, 0.5);
  EXPECT_TRUE(IsRed(f.Around(360, 128)));
  EXPECT_FALSE(IsRed(f.Around(360, 640)));
  EXPECT_FALSE(IsRed(f.Around(20, 128)));  // 576 wide: the edges stay free
}

// A one-cue document in white, centred at (360, 1024) of a 720x1280 canvas.
void WriteCueDocument(const std::string& path) {
  // `PlayResX` and `PlayResY` equal the canvas, so the cue's position is in output pixels. The cue
  // lasts from 0 to 5 s and so covers the previewed moment whether time is counted from the source
  // or from the clip's start.
  std::ofstream(path) << "[Script Info]\nScriptType: v4.00+\nPlayResX: 720\nPlayResY: 1280\n\n"
                         "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, "
                         "OutlineColour, BorderStyle, Outline, Alignment\n"
                         "Style: Default,DejaVu Sans,96,&H00FFFFFF,&H00000000,1,2,5\n\n"
                         "[Events]\nFormat: Layer, Start, End, Style, Text\n"
                         "Dialogue: 0,0:00:00.00,0:00:05.00,Default,{\\an5\\pos(360,1024)}"
                         "MMMMMM\n";
}

TEST_F(Media, PreviewFrameBurnsInDocumentsWhateverTheirName) {
  CutRenderSpec cut = Clip("hd.mp4", {9, 16}, "unused.mp4");
  // Rendered before `AssPath` is set, this is the baseline that the frames with a cue are compared
  // with.
  Result<std::string> bare = mp4_.RenderFrame(Context::Background(), cut, 1000);
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  std::string bareFile = work_ / "bare.jpg";
  std::ofstream(bareFile, std::ios::binary) << *bare;
  Frame without = DecodeFrame(bareFile, 720, 1280);

  // The second name is full of characters that have a meaning in FFmpeg's filter syntax, such as
  // quotes, brackets, commas, semicolons and colons. It works only if the path is escaped on its
  // way into the filter.
  for (std::string name : {"preview.ass", "it's [a],b;c:d.ass"}) {
    SCOPED_TRACE(name);
    std::string doc = work_ / name;
    WriteCueDocument(doc);
    cut.AssPath = doc;
    Result<std::string> jpeg = mp4_.RenderFrame(Context::Background(), cut, 1000);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Message();
    std::string file = work_ / "cue.jpg";
    std::ofstream(file, std::ios::binary) << *jpeg;
    Frame with = DecodeFrame(file, 720, 1280);
    // Both frames show the same moment of the same source, so a difference must come from the
    // document. Many pixels have to change around the cue and none far above it, at y = 300.
    EXPECT_GT(ChangedPixels(with, without, 360, 1024, 40), 200);
    EXPECT_EQ(ChangedPixels(with, without, 360, 300, 40), 0);
  }
}

TEST_F(Media, CancelledRenderReturnsTheCancellation) {
  CutRenderSpec cut = Clip("hd.mp4", {9, 16}, "cancelled.mp4");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling from the progress callback stops the render while it is under way rather than
  // before it starts. Later reports would call `cancel` again.
  Result<std::string> out = mp4_.CutAndRender(ctx, cut, [&, cancel = cancel](double) { cancel(); });
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(Is(out.error(), ErrCanceled())) << out.error().Message();
  // A cancelled render must not look like a failed run, so that callers can tell the two apart.
  EXPECT_EQ(As<RunError>(out.error()), nullptr);
}

TEST_F(Media, FailingRenderIsARenderRunError) {
  CutRenderSpec cut = Clip("hd.mp4", {9, 16}, "x.mp4");
  // `work_` is new and empty for this test, so the file can't exist.
  cut.VideoPath = work_ / "missing.mp4";
  Result<std::string> out = mp4_.CutAndRender(Context::Background(), cut, nullptr);
  ASSERT_FALSE(out.has_value());
  const RunError* runErr = As<RunError>(out.error());
  ASSERT_NE(runErr, nullptr) << out.error().Message();
  EXPECT_EQ(runErr->Stage, "render");
  EXPECT_NE(runErr->ExitCode, 0);
  EXPECT_NE(runErr->Stderr.find("missing.mp4"), std::string::npos) << runErr->Stderr;
}

}  // namespace
}  // namespace zelmar::ffmpeg
