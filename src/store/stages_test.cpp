// The stage bodies against small collaborators: what each stores, reports
// and fails with.
#include <gtest/gtest.h>

#include "ffmpeg/testing/test_media.h"
#include "ffmpeg/tools.h"
#include "store/testing/test_pipeline.h"

namespace zelmar::store {
namespace {

using test::Parsed;
using test::Text;

// Each test arranges the inherited collaborators, runs a stage through the store as a job, and
// then compares the job's events, the snapshot and sometimes a fresh load of the folder.
class Stages : public test::PipelineFixture {
 protected:
  // Runs the stage and returns its terminal event.
  Parsed Run(std::string_view stage) {
    // The job's id is dropped here. Tests that look at progress events call RunStage themselves
    // and keep it, since Progress takes the id.
    RunStage(stage);
    return LastTerminal();
  }

  // The messages come in event order and include the job's own start and end reports, which is why
  // the expected lists begin and end with the stage's name.
  std::vector<std::string> Messages(const std::string& job) {
    std::vector<std::string> out;
    for (const boost::json::value& p : Progress(job)) out.push_back(Text(p, "message"));
    return out;
  }

  // Renders every clip once by hand, so that all are current.
  void RenderAllOnce() {
    // A manual rendering takes each clip, current or not, so every output ends up with a
    // fingerprint to compare against later.
    RunStage("rendering");
    for (const model::Clip& c : Snapshot().Clips) ASSERT_EQ(c.Status, model::kClipDone);
    // The events of this setup run are dropped, so that a later LastTerminal or scan of the events
    // sees the run under test.
    events->Clear();
  }
};

TEST_F(Stages, ExtractionStoresTheCleanedScript) {
  test::LogCapture logs;
  Ready();
  bool sawDraft = false;
  // The draft exists only while the job runs, so it has to be caught in a workflow event. Its
  // lower-case text tells the raw transcription apart from the cleaned one, which is in capitals.
  events->SetHook([&](std::string_view name, const boost::json::value& data) {
    if (name != "workflow:updated") return;
    const boost::json::value& draft = data.at("data").at("draftScript");
    if (!draft.is_null()) sawDraft = Text(draft.at("segments").at(0), "text") == "first words";
  });
  std::string job = RunStage("extraction");
  // The hook refers to a local of this test and must not outlive it.
  events->SetHook(nullptr);

  Parsed t = LastTerminal();
  EXPECT_EQ(t.name, "job:done");
  model::StateSnapshot s = Snapshot();
  ASSERT_EQ(s.Script.Segments.size(), 3u);
  EXPECT_EQ(s.Script.Segments[0].Text, "FIRST WORDS");
  EXPECT_TRUE(s.Script.Cleaned);
  EXPECT_FALSE(s.Script.Segments[0].ID.empty());
  // The duration comes from the prober and is committed to the workflow before the audio step
  // starts.
  EXPECT_EQ(s.Workflow.SourceDurationMs, 60000);
  EXPECT_TRUE(s.Workflow.Extraction.HasResult);
  EXPECT_EQ(s.Workflow.ExtractionInput, s.Workflow.SourceIdentity);
  EXPECT_TRUE(sawDraft) << "the raw transcription was not published as a draft";
  EXPECT_FALSE(s.Workflow.DraftScript.has_value());
  EXPECT_TRUE(test::Exists(dir + "/audio.wav"));
  // Comparing with a fresh load shows that the script reached the project folder and not just this
  // store's memory.
  EXPECT_EQ(LoadFresh().Script, s.Script);

  EXPECT_EQ(Messages(job),
            (std::vector<std::string>{"extraction", "probing video", "extracting audio",
                                      "transcribing", "cleaning script", "extraction"}));
  // Start, probe, kAudioFrom, kAudioTo, cleaning, end. The shares reach the events as plain
  // constants, not as results of the clamped formula, so they can be compared exactly.
  const double wantPct[] = {0, 0.05, 0.15, 0.45, 0.85, 1};
  std::vector<boost::json::value> progress = Progress(job);
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].at("pct").to_number<double>(), wantPct[i]) << i;
  }
  EXPECT_EQ(logs.Count("\"store: extracting audio\" src=" + video + " out=" + dir + "/audio.wav"),
            1);
  EXPECT_EQ(logs.Count("\"store: transcribing\" audio=" + dir + "/audio.wav"), 1);
  EXPECT_EQ(logs.Count("\"store: cleaning script\" segments=3 translateTo=\"\""), 1);
}

TEST_F(Stages, ExtractionWithoutProberOrCleanerWarnsAndGoesOn) {
  test::LogCapture logs;
  // The tweak is applied to the dependencies by Rebuild, so it has to be set before that call.
  tweak = [](Deps& d) {
    d.Prober = nullptr;
    d.Cleaner = nullptr;
  };
  Rebuild();
  Ready();
  EXPECT_EQ(Run("extraction").name, "job:done");
  model::StateSnapshot s = Snapshot();
  // Without a prober the body commits no duration, and the audio extractor is given 0, which
  // stands for unknown.
  EXPECT_EQ(s.Workflow.SourceDurationMs, 0);
  EXPECT_EQ(s.Script.Segments[0].Text, "first words");
  EXPECT_FALSE(s.Script.Cleaned);
  EXPECT_EQ(logs.Count("level=WARN msg=\"store: no prober configured; skipping probe\""), 1);
  EXPECT_EQ(
      logs.Count(
          "level=WARN msg=\"store: no script cleaner configured; keeping raw transcription\""),
      1);
}

// The cases follow the order of the steps in extractionBody, each stopping the job one step or
// check further on. Whatever the step, the script and clips stored before the run must come
// through unchanged.
TEST_F(Stages, ExtractionFailuresKeepTheEarlierScript) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    std::string want;
    // Set for the case whose project gets an empty video path after Ready has filled it in.
    bool withoutVideo = false;
  };
  const Case cases[] = {
      {"no source video", [] {}, "store: extraction requires a video path", true},
      {"probe fails", [&] { prober->fail = Error::New("probe: broken"); },
       "store: probing video: probe: broken"},
      {"no audio track", [&] { prober->hasAudio = false; },
       "store: the selected video has no audio track"},
      {"no audio extractor", [&] { tweak = [](Deps& d) { d.Audio = nullptr; }; },
       "store: extraction requires an audio extractor"},
      {"output folder cannot be made",
       [&] {
         // The next creation of the folder after the launch's start event.
         events->SetHook([this](std::string_view name, const boost::json::value&) {
           // The rule is armed from the first progress event because the folder must still be
           // creatable during the setup and the launch.
           if (name != "job:progress") return;
           // One failure is enough to stop the body; later creations of the folder succeed, so the
           // job's error can still be recorded. The count is shared because std::function copies
           // its target, and each copy must see the same number.
           auto left = std::make_shared<int>(1);
           fs.SetRule([this, left](test::Op op, const std::string& path) {
             if (op != test::Op::kMkdirAll || path != dir || *left == 0) return false;
             --*left;
             return true;
           });
           // The hook removes itself after the first progress event, otherwise the next one would
           // arm a fresh failure.
           events->SetHook(nullptr);
         });
         // With no prober there is no duration commit between the start event and the body's own
         // MkdirAll, so the single failure is kept for that call.
         tweak = [](Deps& d) { d.Prober = nullptr; };
       },
       "store: creating output dir: mkdir " + dir + ": input/output error"},
      {"audio fails", [&] { audio->fail = Error::New("ffmpeg: no audio stream"); },
       "store: extracting audio: ffmpeg: no audio stream"},
      {"no transcriber", [&] { tweak = [](Deps& d) { d.Transcriber = nullptr; }; },
       "store: extraction requires a transcriber"},
      {"transcription fails", [&] { transcriber->fail = Error::New("stt: rate limited"); },
       "store: transcribing: stt: rate limited"},
      {"cleaner fails", [&] { cleaner->fail = Error::New("llm: unavailable"); },
       "store: cleaning script: llm: unavailable"},
      {"no speech", [&] { transcriber->script = ScriptOf({}); },
       "store: no speech found in the selected video"},
  };
  const model::Script earlier = ScriptOf({{"e1", 0, 5000, "earlier script"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The collaborators are shared by all cases, so everything an earlier case may have changed is
    // put back before the next one is arranged.
    tweak = nullptr;
    prober->fail = audio->fail = transcriber->fail = cleaner->fail = Error();
    prober->hasAudio = true;
    transcriber->script = ScriptOf({{"", 0, 20000, "raw words"}});
    // This comes after the resets, which would undo it, and before Rebuild, which picks up the
    // tweak.
    c.arrange();
    Rebuild();
    Ready();
    if (c.withoutVideo) Must(store->SetProject(ctx, Project("")));
    Must(store->SetScript(ctx, earlier));
    Must(store->SetClips(ctx, splitter::Split(earlier, 20).value()));
    // Taken from the store and not from the splitter's result, because the store may fill in
    // fields of its own, such as NeedsRender.
    json::List<model::Clip> clips = Snapshot().Clips;

    Parsed t = Run("extraction");
    // Lifted here so that a rule left by this case cannot disturb the setup of the next.
    fs.SetRule(nullptr);
    EXPECT_EQ(t.name, "job:error");
    EXPECT_EQ(Text(t.data, "message"), c.want);
    model::StateSnapshot s = Snapshot();
    EXPECT_EQ(s.Workflow.Phase, model::kPhaseError);
    EXPECT_EQ(s.Workflow.Error, c.want);
    EXPECT_EQ(s.Script, earlier);
    EXPECT_EQ(s.Clips, clips);
    // The cleaner and no-speech cases fail after the raw transcription was committed as the draft,
    // so this also shows that a failing job clears it.
    EXPECT_FALSE(s.Workflow.DraftScript.has_value());
  }
}

// The real FFmpeg as prober and audio extractor.
class RealMedia final : public Prober, public AudioExtractor {
 public:
  // One object plays both roles, so the test can hand the same pointer to the store as prober and
  // as audio extractor.
  Result<model::MediaInfo> Probe(const Context& ctx, const std::string& video) override {
    return mp4.Probe(ctx, video);
  }
  // The duration is passed on as the store gives it, 0 when nothing was probed, so the real
  // extractor has to cope with an unknown length.
  Error ExtractAudio(const Context& ctx, const std::string& video, const std::string& out,
                     int64_t durationMs, const FractionFunc& onProgress) override {
    return mp4.ExtractAudio(ctx, video, out, durationMs, onProgress);
  }
  ffmpeg::Tools mp4{ffmpeg::testing::FFmpegPath(), ffmpeg::testing::FFprobePath()};
};

TEST_F(Stages, AudioExtractionFillsItsShareAsFFmpegWritesTheTrack) {
  struct Case {
    std::string_view name;
    ffmpeg::testing::SourceOptions source;
    bool probed;
    double wantBeforeEnd;  // the last share reported before FFmpeg's end
  };
  // The wanted share is 0.15 + 0.30 * (audio written / probed length). A full track gives 0.15 +
  // 0.30 * 3/3 = 0.45, and 2 s of sound in a 4 s video gives 0.15 + 0.30 * 2/4 = 0.30. With no
  // length there is nothing to divide by and the share stays at 0.15.
  const Case cases[] = {
      {"track as long as the video", {.Width = 160, .Height = 90, .Seconds = 3}, true, 0.45},
      // The share follows the track against the probed length, and FFmpeg's
      // end still fills it.
      {"track ending half-way",
       {.Width = 160, .Height = 90, .Seconds = 4, .AudioSeconds = 2},
       true,
       0.30},
      {"length unknown without a probe", {.Width = 160, .Height = 90, .Seconds = 3}, false, 0.15},
  };
  auto media = std::make_shared<RealMedia>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ffmpeg::testing::MakeSource(video, c.source);
    tweak = [&](Deps& d) {
      d.Audio = media;
      d.Prober = c.probed ? media : nullptr;
    };
    Rebuild();
    Ready();
    std::string job = RunStage("extraction");
    ASSERT_EQ(LastTerminal().name, "job:done");
    EXPECT_EQ(ffmpeg::testing::ProbeEntry(dir + "/audio.wav", "a:0",
                                          "stream=codec_name,sample_rate,channels"),
              "pcm_s16le,16000,1");

    std::vector<double> shares;
    std::vector<boost::json::value> progress = Progress(job);
    // Ends up as the index just after the last audio report, where the next step's event is
    // expected.
    size_t next = 0;
    for (size_t i = 0; i < progress.size(); ++i) {
      if (Text(progress[i], "message") != "extracting audio") continue;
      shares.push_back(progress[i].at("pct").to_number<double>());
      next = i + 1;
    }
    // The check below reads the last but one share, so the list must be long enough before it is
    // indexed.
    ASSERT_GE(shares.size(), 3u) << "the step, FFmpeg's reports and its end";
    EXPECT_EQ(shares.front(), 0.15);
    // Equal neighbours count as sorted, which the case without a probe needs because its share
    // stands still until the end.
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    // FFmpeg's last report need not fall exactly on the end of the track. The tolerance of 0.02 is
    // about a fifteenth of the audio's share of 0.30.
    EXPECT_NEAR(shares[shares.size() - 2], c.wantBeforeEnd, 0.02);
    // This value comes out of the interpolation and may be off by a rounding step, unlike the
    // first share, which is the constant itself.
    EXPECT_DOUBLE_EQ(shares.back(), 0.45);
    // The next step is told at once, at the share the audio ended on.
    ASSERT_LT(next, progress.size());
    EXPECT_EQ(Text(progress[next], "message"), "transcribing");
    EXPECT_EQ(progress[next].at("pct").to_number<double>(), 0.45);
  }
}

TEST_F(Stages, TheStepAfterTheAudioIsNotLostBehindItsLastReport) {
  Ready();
  // Real time: the audio's reports come at once after the start event, so
  // the throttle would drop the step that follows them, which then names
  // the long wait for the transcription.
  store->setClock([] { return Time::Now(); });
  // The fractions become shares 0.30 and 0.45, so the last audio report carries the same share as
  // the transcribing step right behind it.
  audio->report = {0.5, 1};
  std::string job = RunStage("extraction");
  std::vector<std::string> messages;
  for (const boost::json::value& p : Progress(job)) messages.push_back(Text(p, "message"));
  // Just this message is counted, since the throttle is free to drop audio reports in between. One
  // means that the step was neither lost nor told twice.
  EXPECT_EQ(std::ranges::count(messages, "transcribing"), 1) << testing::PrintToString(messages);
}

TEST_F(Stages, TheServicesProgressFillsTheTranscriptionsShare) {
  Ready();
  // A clock a second on at every look, so that no report is throttled away.
  auto seconds = std::make_shared<std::atomic<int64_t>>(1'000'000);
  // The lambda holds the counter by shared pointer, so the clock stays valid for as long as the
  // store keeps it. The counter is atomic because the test and the job may read the clock from
  // different threads.
  store->setClock([seconds] { return Time::FromUnix(seconds->fetch_add(1), 0); });
  transcriber->report = {0.25, 0.5, 1};
  std::string job = RunStage("extraction");
  ASSERT_EQ(LastTerminal().name, "job:done");
  std::vector<double> shares;
  for (const boost::json::value& p : Progress(job)) {
    if (Text(p, "message") == "transcribing") shares.push_back(p.at("pct").to_number<double>());
  }
  // The step itself and one event for each of the three fractions.
  ASSERT_EQ(shares.size(), 4u) << testing::PrintToString(shares);
  // The speech fills 0.45 to 0.85, so a fraction of 0.25 gives 0.45 + 0.40 * 0.25 = 0.55, 0.5
  // gives 0.65 and 1 gives 0.85.
  const double want[] = {0.45, 0.55, 0.65, 0.85};
  for (size_t i = 0; i < shares.size(); ++i) EXPECT_NEAR(shares[i], want[i], 1e-9) << i;
}

TEST_F(Stages, SplittingStoresTheSplittersClips) {
  Ready();
  // Setting the script by hand gives the body its input without an extraction run.
  Must(store->SetScript(ctx, transcriber->script));
  std::string job = RunStage("splitting");
  EXPECT_EQ(LastTerminal().name, "job:done");
  model::StateSnapshot s = Snapshot();
  json::List<model::Clip> stored = store->GetClips(ctx).value();
  // The expected clips are split from the stored script, so they carry whatever the store did to
  // the segments when it took them in.
  json::List<model::Clip> want = splitter::Split(s.Script, 20).value();
  ASSERT_EQ(stored.size(), 3u);
  for (size_t i = 0; i < stored.size(); ++i) {
    // NeedsRender is levelled on both sides, as it tells about rendering and not about the split
    // being compared.
    stored[i].NeedsRender = want[i].NeedsRender = false;
  }
  EXPECT_EQ(stored, want);
  EXPECT_TRUE(s.Workflow.Splitting.HasResult);
  EXPECT_FALSE(s.Workflow.Splitting.Stale);
  EXPECT_FALSE(s.Workflow.SplitInput.empty());
  EXPECT_EQ(Messages(job), (std::vector<std::string>{"splitting", "splitting into clips",
                                                     "saving clips", "splitting"}));
}

TEST_F(Stages, SplittingFailures) {
  struct Case {
    std::string_view name;
    std::function<void(Deps&)> tweak;
    double target;
    std::string_view want;
  };
  const Case cases[] = {
      {"no splitter", [](Deps& d) { d.Splitter = nullptr; }, 20,
       "store: splitting requires a splitter"},
      {"splitter fails", nullptr, 0, "store: splitting: splitter: target time must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null tweak leaves the fixture's splitter in place, so the second case gets past the check
    // for one and fails inside Split, on its target of 0.
    tweak = c.tweak;
    Rebuild();
    model::ProjectData p = Project(video);
    p.TargetTimeSec = c.target;
    Must(store->SetProject(ctx, p));
    // Without a script the body would stop at "no script loaded" and neither case would be
    // reached.
    Must(store->SetScript(ctx, transcriber->script));
    Parsed t = Run("splitting");
    EXPECT_EQ(t.name, "job:error");
    EXPECT_EQ(Text(t.data, "message"), c.want);
    EXPECT_TRUE(Snapshot().Clips.empty());
  }
}

TEST_F(Stages, AutomaticRenderingRendersOnlyClipsNeedingIt) {
  WithClips();
  RenderAllOnce();
  // Clip 1's file disappears, clip 2's subtitles change: only they render.
  json::List<model::Clip> clips = Snapshot().Clips;
  // staleCanvases looks for the output file itself, so a clip marked done counts as stale once its
  // file is gone.
  std::filesystem::remove(clips[1].OutputPath);
  // The times are kept and only a text changes, so it is the render identity, no longer equal to
  // the stored fingerprint, that makes this clip stale.
  model::ClipEdit edit{clips[2].StartMs, clips[2].EndMs, clips[2].Segments};
  edit.Segments[0].Text = "changed words";
  Must(store->UpdateClipContent(ctx, 2, edit));
  // The renderer's list runs on across jobs. Its length now marks where the pipeline's own renders
  // begin.
  size_t before = renderer->Rendered().size();

  // StartPipeline makes the run automatic, and renderAllBody then skips current clips. StartStage
  // would render all three again.
  Result<std::string> run = store->StartPipeline(ctx);
  ASSERT_TRUE(run) << run.error().Message();
  // The script and clips are in place, so the pipeline goes straight to rendering.
  EXPECT_EQ(Snapshot().Workflow.Stage, model::kStageRendering);
  ASSERT_TRUE(events->WaitTerminal());
  EXPECT_EQ(LastTerminal().name, "job:done");
  std::vector<int64_t> rendered = renderer->Rendered();
  EXPECT_EQ(std::vector<int64_t>(rendered.begin() + before, rendered.end()),
            (std::vector<int64_t>{1, 2}));
  model::StateSnapshot s = Snapshot();
  // Versions count the renders kept for a clip: clip 0 has the setup's one, the other two have one
  // more.
  EXPECT_EQ(s.Clips[0].OutputVersion, 1u);
  EXPECT_EQ(s.Clips[1].OutputVersion, 2u);
  EXPECT_EQ(s.Clips[2].OutputVersion, 2u);
  for (const model::Clip& c : s.Clips) EXPECT_FALSE(c.NeedsRender) << c.Index;
  EXPECT_EQ(s.Workflow.Phase, model::kPhaseIdle);
}

TEST_F(Stages, OneFailingClipLeavesTheJobDone) {
  WithClips();
  RenderAllOnce();
  std::string previous = Snapshot().Clips[1].OutputPath;
  // The failure reaches the store as the clip's own status and not as an error of the whole run,
  // so renderAllBody still ends well.
  renderer->failing = {1};
  Parsed t = Run("rendering");
  EXPECT_EQ(t.name, "job:done");
  model::StateSnapshot s = Snapshot();
  EXPECT_EQ(s.Clips[0].Status, model::kClipDone);
  // Clip 0 was current, but a manual job in which a clip has no stale canvas renders all of its
  // canvases, so its version rises.
  EXPECT_EQ(s.Clips[0].OutputVersion, 2u);
  EXPECT_EQ(s.Clips[1].Status, model::kClipFailed);
  EXPECT_EQ(s.Clips[1].Error, "render: clip 1 failed");
  // recordRender takes over a path and raises the version only for a canvas that was made, so the
  // failed clip keeps its earlier file.
  EXPECT_EQ(s.Clips[1].OutputPath, previous);
  EXPECT_EQ(s.Clips[1].OutputVersion, 1u);
  EXPECT_EQ(s.Clips[2].Status, model::kClipDone);
  EXPECT_EQ(LoadFresh().Clips[1].Status, model::kClipFailed);
}

TEST_F(Stages, CancellingAWholeRenderingMidRun) {
  WithClips();
  renderer->blockOn = 1;
  Must(store->StartStage(ctx, "rendering"));
  std::string job = Snapshot().Workflow.JobID;
  // Once clip 1 has started, clip 0 is finished and clip 2 is untouched, which fixes what the
  // cancel finds.
  ASSERT_TRUE(renderer->started->Wait(Context::Background()));
  Must(store->CancelJob(ctx));
  ASSERT_TRUE(events->WaitTerminal(job));
  WaitStopped();

  model::StateSnapshot s = Snapshot();
  EXPECT_EQ(s.Clips[0].Status, model::kClipDone);
  EXPECT_EQ(s.Clips[1].Status, model::kClipFailed);
  // This is the message of the cancelled context, recorded as the error of the clip that was being
  // rendered.
  EXPECT_EQ(s.Clips[1].Error, "context canceled");
  // Not started: as it was in the store.
  EXPECT_EQ(s.Clips[2].Status, model::kClipPending);
  EXPECT_EQ(s.Clips[2].OutputVersion, 0u);
  EXPECT_EQ(s.Workflow.Phase, model::kPhaseCancelled);
  EXPECT_EQ(LoadFresh().Clips, Snapshot().Clips);
  test::ExpectJobEvents(events->All(), job, "job:cancelled", model::kPhaseCancelled);
}

// The "pending" given to the renderer never reaches the store: a clip the
// cancelled job did not get to keeps what it had.
TEST_F(Stages, CancellingAReRenderLeavesUnstartedClipsAsStored) {
  WithClips();
  RenderAllOnce();
  // Kept to compare whole clips later, so that a change to any field of the unstarted clip shows.
  const model::StateSnapshot before = Snapshot();
  renderer->blockOn = 1;
  Must(store->StartStage(ctx, "rendering"));  // manual: every clip again
  std::string job = Snapshot().Workflow.JobID;
  ASSERT_TRUE(renderer->started->Wait(Context::Background()));
  Must(store->CancelJob(ctx));
  ASSERT_TRUE(events->WaitTerminal(job));
  WaitStopped();

  model::StateSnapshot s = Snapshot();
  EXPECT_EQ(s.Clips[0].Status, model::kClipDone);
  EXPECT_EQ(s.Clips[0].OutputVersion, before.Clips[0].OutputVersion + 1);
  EXPECT_EQ(s.Clips[1].Status, model::kClipFailed);
  EXPECT_EQ(s.Clips[1].Error, "context canceled");
  EXPECT_EQ(s.Clips[1].OutputPath, before.Clips[1].OutputPath);
  EXPECT_EQ(s.Clips[2], before.Clips[2]);
  // Every clips event is checked, because a "pending" that slipped through for a moment would no
  // longer show in the final snapshot.
  for (const Parsed& e : events->All()) {
    if (e.name != "clips:updated") continue;
    EXPECT_EQ(Text(e.data.at("data").at(2), "status"), model::kClipDone);
  }
  EXPECT_EQ(LastTerminal().name, "job:cancelled");
}

// A full disk during a render: the "done" of clip 1 cannot be stored, and
// either the disk has room again by the job's end (FFmpeg removed its
// partial file) or it stays full. No clip is left "rendering" once the job
// has ended: in memory, in the last clips event, nor for a fresh load.
TEST_F(Stages, ClipUpdateThatCannotBePersistedFailsTheJob) {
  struct Case {
    std::string_view name;
    bool staysFull;
    std::string_view clip1;  // clip 1's status after the job
  };
  const Case cases[] = {
      {"room again", false, model::kClipDone},
      {"stays full", true, model::kClipFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    WithClips();
    // The rule is armed when clip 1 is about to finish. Its "rendering" is stored by then, and the
    // commit of its "done" is the first to fail.
    renderer->beforeFinish = [this, &c](const model::Clip& clip) {
      if (clip.Index != 1) return;
      auto left = std::make_shared<int>(1);
      fs.SetRule([left, &c](test::Op op, const std::string& path) {
        // Failing the rename of clips.json alone hits the commits of clips, while writes to other
        // files go on.
        if (op != test::Op::kRename || !test::EndsWith(path, "/clips.json")) return false;
        if (c.staysFull) return true;
        if (*left == 0) return false;
        --*left;
        return true;
      });
    };
    const size_t before = renderer->Rendered().size();
    Parsed t = Run("rendering");
    ASSERT_EQ(t.name, "job:error");
    std::string message = Text(t.data, "message");
    EXPECT_TRUE(message.starts_with("store: renaming into ")) << message;
    // The line is logged once for clip 1: the second try after RenderAll has returned adds none,
    // even when it fails too.
    EXPECT_EQ(logs.Count("level=ERROR msg=\"store: persisting clip update failed\" index=1 err="),
              1);
    std::vector<int64_t> rendered = renderer->Rendered();
    rendered.erase(rendered.begin(), rendered.begin() + static_cast<ptrdiff_t>(before));
    // Clip 2 is still rendered after clip 1's commit failed, since onClip keeps the error for the
    // end and does not stop the renderer.
    EXPECT_EQ(rendered, (std::vector<int64_t>{0, 1, 2}));
    model::StateSnapshot s = Snapshot();
    EXPECT_EQ(s.Clips[0].Status, model::kClipDone);
    // With room again, renderAllBody's second recordRender stores the "done", yet the job fails
    // because the first error was kept. On a full disk that fails as well, and
    // settleRenderingTxLocked marks the clip failed in memory.
    EXPECT_EQ(s.Clips[1].Status, c.clip1);
    if (!c.staysFull) {
      EXPECT_EQ(s.Clips[2].Status, model::kClipDone);
    }
    EXPECT_EQ(s.Workflow.Error, message);
    // The last clips event is what the interface is left showing after the job.
    boost::json::value lastClips;
    for (const test::Parsed& e : events->All()) {
      if (e.name == "clips:updated") lastClips = e.data;
    }
    ASSERT_TRUE(lastClips.is_object());
    for (const boost::json::value& clip : lastClips.at("data").as_array()) {
      EXPECT_NE(Text(clip, "status"), model::kClipRendering) << clip;
    }
    fs.SetRule(nullptr);
    for (const model::Clip& loaded : LoadFresh().Clips) {
      EXPECT_NE(loaded.Status, model::kClipRendering) << loaded.Index;
    }
    // On a full disk the file may still say "rendering", which the load reads as pending, so its
    // raw text is checked just where the second try could be stored.
    if (!c.staysFull) {
      EXPECT_EQ(test::ReadAll(dir + "/clips.json").find("rendering"), std::string::npos);
    }
  }
}

TEST_F(Stages, RenderingProgressComesFromTheRenderer) {
  WithClips();
  // With the clock standing still the throttle lets no ordinary report through. onProgress forces
  // those with a Pct of 0 or below, or 1 or above.
  clock->SetStep(std::chrono::nanoseconds(0));  // only forced events pass
  std::string job = RunStage("rendering");
  std::vector<boost::json::value> progress = Progress(job);
  // Start, the renderer's first report (Pct 0), its last (Pct 1), the end.
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(Text(progress[1], "message"), "rendering clip");
  EXPECT_EQ(progress[1].at("pct").to_number<double>(), 0);
  EXPECT_EQ(progress[2].at("pct").to_number<double>(), 1);
  EXPECT_EQ(progress[2].at("clipIndex").to_number<int64_t>(), 2);
  // renderAllBody writes the job's id and stage over whatever the renderer put in its reports, so
  // they must match on each event.
  for (const boost::json::value& p : progress) {
    EXPECT_EQ(Text(p, "jobID"), job);
    EXPECT_EQ(Text(p, "stage"), model::kStageRendering);
  }
}

TEST_F(Stages, SingleClip) {
  WithClips();
  RenderAllOnce();
  model::Clip before = Snapshot().Clips[1];
  clock->SetStep(std::chrono::milliseconds(0));
  Must(store->StartRenderClip(ctx, 1));
  std::string job = Snapshot().Workflow.JobID;
  ASSERT_TRUE(events->WaitTerminal(job));
  EXPECT_EQ(LastTerminal().name, "job:done");
  model::Clip after = Snapshot().Clips[1];
  EXPECT_EQ(after.Status, model::kClipDone);
  // The clip was current, but its version did not change while the job waited for the clip's lock,
  // so it is rendered again and not skipped.
  EXPECT_EQ(after.OutputVersion, before.OutputVersion + 1);
  EXPECT_FALSE(after.NeedsRender);
  std::vector<std::string> messages;
  for (const boost::json::value& p : Progress(job)) {
    messages.push_back(Text(p, "message"));
    EXPECT_EQ(p.at("clipIndex").to_number<int64_t>(), 1);
  }
  // "rendering clip" and "clip rendered" are sent with progressFinal and appear although the clock
  // stands still. The fractions in between go through the throttled progress call.
  EXPECT_EQ(messages, (std::vector<std::string>{"rendering", "rendering clip", "clip rendered",
                                                "rendering"}));

  // A failing render: the clip keeps its last good file.
  renderer->failing = {1};
  events->Clear();
  Must(store->StartRenderClip(ctx, 1));
  job = Snapshot().Workflow.JobID;
  ASSERT_TRUE(events->WaitTerminal(job));
  Parsed t = LastTerminal();
  EXPECT_EQ(t.name, "job:error");
  // renderClipBody returns the renderer's error without a prefix, so the job and the clip show the
  // same text. Unlike in a whole rendering, one failed clip fails the job here.
  EXPECT_EQ(Text(t.data, "message"), "render: clip 1 failed");
  model::Clip failed = Snapshot().Clips[1];
  EXPECT_EQ(failed.Status, model::kClipFailed);
  EXPECT_EQ(failed.Error, "render: clip 1 failed");
  EXPECT_EQ(failed.OutputPath, after.OutputPath);
  test::ExpectJobEvents(events->All(), job, "job:error", model::kPhaseError);
}

TEST_F(Stages, RenderingWithoutRenderer) {
  tweak = [](Deps& d) { d.Renderer = nullptr; };
  Rebuild();
  WithClips();
  // Both ways into rendering are tried, as renderAllBody and renderClipBody each check for the
  // renderer themselves.
  for (std::function<Error()> start :
       std::vector<std::function<Error()>>{[&] { return store->StartStage(ctx, "rendering"); },
                                           [&] { return store->StartRenderClip(ctx, 0); }}) {
    Must(start());
    std::string job = Snapshot().Workflow.JobID;
    ASSERT_TRUE(events->WaitTerminal(job));
    EXPECT_EQ(Text(LastTerminal().data, "message"), "store: rendering requires a renderer");
    // Both bodies return before anything is recorded for a clip, so its status is still the one it
    // had before the job.
    EXPECT_EQ(Snapshot().Clips[0].Status, model::kClipPending);
  }
}

}  // namespace
}  // namespace zelmar::store
