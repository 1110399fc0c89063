/*
 * Runs a tool-set holder against real executables and checks when it keeps a pair, when it drops
 * it and what the caller is told. The fixture copies the installed tools into a temporary folder,
 * makes a short clip, records the reported reasons and activates the copies. From there a test
 * deletes, redirects, links or swaps the tools, runs an operation, then compares three views of
 * the outcome: the returned error, the status and the recorded reasons. A separate test without
 * the fixture covers a provider that was never given a pair.
 */
#include "ffmpegsetup/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg/tools.h"
#include "ffmpegsetup/internal/discovery.h"
#include "ffmpegsetup/testing/fixtures.h"
#include "ffmpegsetup/toolchain.h"

namespace zelmar::ffmpegsetup {
namespace {

using testing::TempDir;

// A copy of the real pair activated in a provider, with a one-second clip.
class ProviderTest : public ::testing::Test {
 protected:
  // The tests delete executables, so they work on copies and leave the installed tools alone.
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::copy_file(testing::kSystemFFmpeg, ffmpeg_);
    std::filesystem::copy_file(testing::kSystemFFprobe, ffprobe_);
    // Ten frames a second for one second gives the 1000 ms that the probe test expects.
    Result<std::string> made =
        internal::runOutput(Context::Background(), testing::kSystemFFmpeg,
                            {"-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=64x64:rate=10:duration=1", "-c:v", "mjpeg", clip_});
    ASSERT_TRUE(made) << made.error().Message();
    // The callback appends without a lock, so the test that invalidates from a second thread
    // doesn't read reasons_.
    provider_.SetOnInvalidate([this](const std::string& reason) { reasons_.push_back(reason); });
    provider_.Activate(std::make_shared<const ffmpeg::Tools>(ffmpeg_, ffprobe_),
                       internal::readyStatus(ffmpeg_, ffprobe_, "5.1", "bundled"));
  }

  // Declared first because the path initialisers below use it; being destroyed last, the folder
  // also outlives the provider.
  TempDir tmp_;
  std::string ffmpeg_ = tmp_ / "bin/ffmpeg";
  std::string ffprobe_ = tmp_ / "bin/ffprobe";
  std::string clip_ = tmp_ / "clip.avi";
  Provider provider_;
  std::vector<std::string> reasons_;
};

TEST(EmptyProvider, RefusesEveryOperationAtOnce) {
  Provider p;
  EXPECT_EQ(p.Status(), model::ToolchainStatus{});
  const Context ctx = Context::Background();
  // Paths and a positive duration are filled in, so a refusal can't be mistaken for the complaint
  // about an incomplete request.
  ffmpeg::CutRenderSpec request;
  request.VideoPath = "/v.mp4";
  request.OutPath = "/o.mp4";
  request.EndMs = 1000;
  std::vector<Error> errs = {
      p.Acquire().error(),
      p.Probe(ctx, "/v.mp4").error(),
      p.ExtractAudio(ctx, "/v.mp4", "/a.wav"),
      p.GrabFrame(ctx, "/v.mp4", 0).error(),
      p.CutAndRender(ctx, request, {}).error(),
      p.RenderFrame(ctx, request, 0).error(),
  };
  for (const Error& err : errs) {
    // SameAs asks for the sentinel itself, with no cause attached, while Is also finds ErrNotReady
    // inside it.
    EXPECT_TRUE(err.SameAs(ErrInstallFFmpeg()));
    EXPECT_TRUE(Is(err, ErrNotReady()));
    EXPECT_EQ(err.Message(), "ffmpegsetup: ffmpeg is not ready: install FFmpeg in setup");
  }
}

TEST_F(ProviderTest, OperationsRunOnTheActivePair) {
  Result<model::MediaInfo> info = provider_.Probe(Context::Background(), clip_);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Width, 64);
  EXPECT_EQ(info->DurationMs, 1000);
  Result<std::string> frame = provider_.GrabFrame(Context::Background(), clip_, 500);
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_TRUE(frame->starts_with("\xff\xd8"));
  Result<std::shared_ptr<const ffmpeg::Tools>> tool = provider_.Acquire();
  ASSERT_TRUE(tool);
  EXPECT_EQ((*tool)->FFprobePath(), ffprobe_);
  EXPECT_TRUE(reasons_.empty());
}

// The file is missing by the time the failed probe is checked, so "not found" goes to the callback
// and the status, while the caller gets the plain sentinel.
TEST_F(ProviderTest, DeletedFFprobeDropsThePairOnTheNextProbe) {
  std::filesystem::remove(ffprobe_);
  Result<model::MediaInfo> info = provider_.Probe(Context::Background(), clip_);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().SameAs(ErrInstallFFmpeg())) << info.error().Message();
  // Comparing the whole vector also proves that the loss was reported exactly once.
  EXPECT_EQ(reasons_, std::vector<std::string>{"not found"});
  model::ToolchainStatus status = provider_.Status();
  EXPECT_FALSE(status.Ready);
  EXPECT_EQ(status.Reason, "not found");
  EXPECT_TRUE(status.FFmpegPath.empty());
  EXPECT_FALSE(provider_.Acquire());
}

// Readiness is checked after a failure, not before a run. Probing needs ffprobe alone, so the
// status stays ready although ffmpeg is gone, until audio extraction tries to start it.
TEST_F(ProviderTest, MissingFFmpegLeavesProbesWorkingUntilFFmpegRuns) {
  std::filesystem::remove(ffmpeg_);
  Result<model::MediaInfo> info = provider_.Probe(Context::Background(), clip_);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(provider_.Status().Ready);

  Error err = provider_.ExtractAudio(Context::Background(), clip_, tmp_ / "a.wav");
  EXPECT_TRUE(err.SameAs(ErrInstallFFmpeg())) << err.Message();
  EXPECT_EQ(reasons_, std::vector<std::string>{"not found"});
  EXPECT_FALSE(provider_.Status().Ready);
}

TEST_F(ProviderTest, OtherFailuresPassThroughAndKeepThePair) {
  // Here the media file is missing, not the tool: ffprobe starts and fails, which must not count
  // as a lost pair.
  Result<model::MediaInfo> info = provider_.Probe(Context::Background(), tmp_ / "no-such.mp4");
  ASSERT_FALSE(info);
  EXPECT_FALSE(Is(info.error(), ErrNotReady()));
  EXPECT_NE(As<ffmpeg::RunError>(info.error()), nullptr) << info.error().Message();

  // An empty request is turned down with its own message, which must arrive unchanged.
  Result<std::string> out =
      provider_.CutAndRender(Context::Background(), ffmpeg::CutRenderSpec{}, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "ffmpeg: render request requires video path, output path and a positive duration");

  // A render that ffmpeg itself fails, on a source that is not a video.
  ffmpeg::CutRenderSpec request;
  request.VideoPath = tmp_.write("not-a-video.mp4", "plain text, not a video");
  request.OutPath = tmp_ / "clip.mp4";
  request.EndMs = 1000;
  out = provider_.CutAndRender(Context::Background(), request, {});
  ASSERT_FALSE(out);
  EXPECT_FALSE(Is(out.error(), ErrNotReady())) << out.error().Message();
  EXPECT_NE(As<ffmpeg::RunError>(out.error()), nullptr) << out.error().Message();
  // Checked after all three failures, so a drop caused by any of them would show here.
  EXPECT_TRUE(provider_.Status().Ready);
  EXPECT_TRUE(provider_.Acquire());
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(ProviderTest, UnstartableExecutableBehindAReadyStatusDropsThePairWithTheCause) {
  // The status names files that exist, but the tool set points at one that
  // does not: the start failure itself says why.
  std::string gone = tmp_ / "elsewhere/ffprobe";
  // Replaces the fixture's pair. Looking at the status paths finds both files, so the drop has to
  // come from the start failure.
  provider_.Activate(std::make_shared<const ffmpeg::Tools>(ffmpeg_, gone),
                     internal::readyStatus(ffmpeg_, ffprobe_, "5.1", "bundled"));
  Result<model::MediaInfo> info = provider_.Probe(Context::Background(), clip_);
  ASSERT_FALSE(info);
  EXPECT_TRUE(Is(info.error(), ErrInstallFFmpeg()));
  EXPECT_FALSE(Is(info.error(), ErrNotExist()));  // the cause travels as text
  // Must stop the test on a mismatch, because the lines below index reasons_[0].
  ASSERT_EQ(reasons_.size(), 1u);
  // The cause is appended to the sentinel's text, giving "...install FFmpeg in setup: ffmpeg probe
  // failed (exit -1)"; that's why Is is used above and not SameAs.
  EXPECT_EQ(info.error().Message(),
            "ffmpegsetup: ffmpeg is not ready: install FFmpeg in setup: " + reasons_[0]);
  EXPECT_EQ(reasons_[0], "ffmpeg probe failed (exit -1)");
  EXPECT_EQ(provider_.Status().Reason, reasons_[0]);
}

// The active paths are symbolic links to the copies. The check after a failure has to accept a
// link whose target exists, or a bad media file would cost the user a working pair.
TEST_F(ProviderTest, LinkedPairFromThePathSurvivesAnOrdinaryFailure) {
  std::filesystem::create_directories(tmp_ / "path");
  std::filesystem::create_symlink(ffmpeg_, tmp_ / "path/ffmpeg");
  std::filesystem::create_symlink(ffprobe_, tmp_ / "path/ffprobe");
  provider_.Activate(
      std::make_shared<const ffmpeg::Tools>(tmp_ / "path/ffmpeg", tmp_ / "path/ffprobe"),
      internal::readyStatus(tmp_ / "path/ffmpeg", tmp_ / "path/ffprobe", "5.1", "path"));
  Result<model::MediaInfo> info = provider_.Probe(Context::Background(), tmp_ / "no-such.mp4");
  ASSERT_FALSE(info);
  EXPECT_FALSE(Is(info.error(), ErrNotReady()));
  EXPECT_TRUE(provider_.Status().Ready);
}

TEST_F(ProviderTest, OperationsFinishOnTheSetTheyStartedWithWhileItIsSwapped) {
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      // Between this call and the next no pair is active, so a probe starting in that gap is
      // refused.
      provider_.Invalidate("swapping");
      provider_.Activate(std::make_shared<const ffmpeg::Tools>(ffmpeg_, ffprobe_),
                         internal::readyStatus(ffmpeg_, ffprobe_, "5.1", "bundled"));
    }
  });
  for (int i = 0; i < 5; ++i) {
    Result<model::MediaInfo> info = provider_.Probe(Context::Background(), clip_);
    // Two outcomes are allowed: success on the set the probe took at its start, or the plain
    // refusal. A swap in mid-run must not surface as another error.
    if (!info) {
      // EXPECT rather than ASSERT: returning early would destroy a joinable thread and terminate
      // the process.
      EXPECT_TRUE(info.error().SameAs(ErrInstallFFmpeg())) << info.error().Message();
    }
    (void)provider_.Status();
  }
  stop = true;
  // The thread uses the fixture's members and the local stop flag, so it must end before they go.
  swapper.join();
}

TEST_F(ProviderTest, InvalidateKeepsOnlyTheReason) {
  provider_.Invalidate("gone fishing");
  EXPECT_EQ(provider_.Status(), internal::notReady("gone fishing"));
  EXPECT_EQ(reasons_, std::vector<std::string>{"gone fishing"});
  // Both executables still exist, yet the operation is refused: a dropped pair stays dropped until
  // Activate is called again.
  EXPECT_TRUE(
      provider_.GrabFrame(Context::Background(), clip_, 0).error().SameAs(ErrInstallFFmpeg()));
}

}  // namespace
}  // namespace zelmar::ffmpegsetup
