// Command lines and the pure parts of the FFmpeg operations, checked through
// a recording runner.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ffmpeg/render_command.h"
#include "ffmpeg/testing/recording_runner.h"
#include "ffmpeg/testing/test_media.h"
#include "ffmpeg/tools.h"
#include "platform/process.h"
#include "testsupport/comma_locale.h"

namespace zelmar::ffmpeg {
namespace {

using Args = std::vector<std::string>;
using testing::RecordingRunner;
using testing::TempDir;

// Nothing is executed: the runner records each command and answers with the Stdout, Lines or Err a
// test sets beforehand. It has to be declared before mp4, which is built from it and shares it.
// The tool paths are only expected text.
struct Fixture {
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  Tools mp4{"/opt/ff/ffmpeg", "/opt/ff/ffprobe", runner};
};

TEST(Commands, ProbeAudioAndFrameArgumentVectors) {
  Fixture f;
  f.runner->Stdout = R"({"format":{"duration":"1"},"streams":[]})";
  ASSERT_TRUE(f.mp4.Probe(Context::Background(), "/m/in.mov").has_value());
  // ExtractAudio returns an error value that is false on success, hence ASSERT_FALSE for a call
  // that should work.
  ASSERT_FALSE(f.mp4.ExtractAudio(Context::Background(), "/m/in.mov", "/p/audio.wav"));
  f.runner->Stdout = "\xff\xd8jpeg";
  ASSERT_TRUE(f.mp4.GrabFrame(Context::Background(), "/m/in.mov", 1500).has_value());
  ASSERT_TRUE(f.mp4.GrabFrame(Context::Background(), "/m/in.mov", 0).has_value());

  std::vector<RecordingRunner::Call> calls = f.runner->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Stage, "probe");
  EXPECT_EQ(calls[0].Dir, "");
  EXPECT_EQ(calls[0].Args, (Args{"/opt/ff/ffprobe", "-v", "error", "-print_format", "json",
                                 "-show_format", "-show_streams", "/m/in.mov"}));
  EXPECT_EQ(calls[1].Stage, "extract-audio");
  // No video, one channel, 16,000 samples a second, 16-bit PCM. With -y an existing file is
  // overwritten without a question.
  EXPECT_EQ(calls[1].Args, (Args{"/opt/ff/ffmpeg", "-v", "error", "-y", "-i", "/m/in.mov", "-vn",
                                 "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "/p/audio.wav"}));
  EXPECT_EQ(calls[2].Stage, "grab-frame");
  // -ss stands before -i, where ffmpeg seeks in the input instead of decoding and dropping
  // everything up to that point. 1500 ms is written as 1.500.
  EXPECT_EQ(calls[2].Args, (Args{"/opt/ff/ffmpeg", "-v", "error", "-ss", "1.500", "-i", "/m/in.mov",
                                 "-frames:v", "1", "-f", "mjpeg", "pipe:1"}));
  // Index 4 is the value after -ss: a grab at 0 still passes an explicit position.
  EXPECT_EQ(calls[3].Args[4], "0.000");
}

TEST(Commands, AudioExtractionWithProgressReadsTheProgressStream) {
  Fixture f;
  // For a total of 2000 ms, 500,000 us is 0.25 and 1,000,000 us is 0.5; progress=end gives 1, and
  // N/A gives no call at all.
  f.runner->Lines = {"out_time_us=500000", "progress=continue", "out_time_us=N/A",
                     "out_time_us=1000000", "progress=end"};
  std::vector<double> got;
  ASSERT_FALSE(f.mp4.ExtractAudio(Context::Background(), "/m/in.mov", "/p/audio.wav", 2000,
                                  [&](double x) { got.push_back(x); }));
  EXPECT_EQ(got, (std::vector<double>{0.25, 0.5, 1}));
  std::vector<RecordingRunner::Call> calls = f.runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Stage, "extract-audio");
  EXPECT_EQ(calls[0].Args, (Args{"/opt/ff/ffmpeg", "-v", "error", "-y", "-i", "/m/in.mov", "-vn",
                                 "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-progress",
                                 "pipe:1", "-nostats", "/p/audio.wav"}));
}

TEST(Commands, RelativeMediaPathsCannotBeReadAsOptions) {
  Fixture f;
  f.runner->Stdout = "{}";
  std::string cwd = std::filesystem::current_path().string();
  // Left as it is, a leading dash would be taken for an option and concat: for a protocol. An
  // absolute path begins with a slash and so can be neither.
  ASSERT_TRUE(f.mp4.Probe(Context::Background(), "-in.mov").has_value());
  ASSERT_FALSE(f.mp4.ExtractAudio(Context::Background(), "concat:a|b", "-x.wav"));
  std::vector<RecordingRunner::Call> calls = f.runner->Calls();
  EXPECT_EQ(calls[0].Args.back(), cwd + "/-in.mov");
  EXPECT_EQ(calls[1].Args[5], cwd + "/concat:a|b");
  EXPECT_EQ(calls[1].Args.back(), cwd + "/-x.wav");
}

TEST(Commands, FrameGrabWithoutBytesFails) {
  Fixture f;
  // The run itself succeeds but the runner's output is empty, which must become an error and not
  // an empty image. RenderFrame differs: it passes an empty image on.
  Result<std::string> jpeg = f.mp4.GrabFrame(Context::Background(), "/m/in.mov", 0);
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error().Message(), "ffmpeg: no frame produced");
}

TEST(Commands, RunnerFailuresPassThroughUnchanged) {
  Fixture f;
  // The error carries the stage, the exit code and the error text. The checks below want this very
  // error back, not a new one built around it.
  f.runner->Err = AsError(RunError{.Stage = "probe", .ExitCode = 1, .Stderr = "boom", .Err = {}});
  Result<model::MediaInfo> info = f.mp4.Probe(Context::Background(), "/m/in.mov");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().SameAs(f.runner->Err));
  EXPECT_TRUE(f.mp4.ExtractAudio(Context::Background(), "/a", "/b").SameAs(f.runner->Err));
}

model::BannerConfig Banner(std::string path, int64_t widthPct, double x, double y) {
  model::BannerConfig b;
  b.ImagePath = std::move(path);
  b.WidthPct = widthPct;
  b.XPct = x;
  b.YPct = y;
  return b;
}

// The range of 92,250 - 61,500 = 30,750 ms becomes -t 30.750, while Crf and Threads keep their
// defaults. Tests take this request and change the fields they are about.
CutRenderSpec ExampleSpec() {
  CutRenderSpec cut;
  cut.VideoPath = "/m/source.mp4";
  cut.OutPath = "/p/rendered/.render-x/clip_001.mp4";
  cut.StartMs = 61500;
  cut.EndMs = 92250;
  cut.AssPath = "/p/rendered/.render-x/clip_001.ass";
  cut.Banner = Banner("/p/banner.png", 80, 50, 10);
  cut.Aspect = {9, 16};
  return cut;
}

// The source is split in two: one copy fills the 9:16 canvas, cropped and blurred, and the other
// is fitted whole and centred on it. The banner is 80% of 720 = 576 pixels wide, with -2 giving an
// even height in proportion, and is placed by its centre at 50% and 10%. The document is drawn
// last, over everything, and by its bare name because ffmpeg runs in its folder.
constexpr std::string_view kExampleGraph =
    "[0:v]split=2[bg][fg];[bg]scale=720:1280:force_original_aspect_ratio=increase,crop=720:1280,"
    "boxblur=33:2[bgv];[fg]scale=720:1280:force_original_aspect_ratio=decrease[fgs];[bgv][fgs]"
    "overlay=(W-w)/2:(H-h)/2[base];[1:v]scale=576:-2[bn];[base][bn]overlay=W*50/100-w/2:H*10/"
    "100-h/2[preb];[preb]ass=filename='clip_001.ass'[vout]";

TEST(Commands, ClipRenderArgumentVector) {
  Fixture f;
  // 15,375,000 us of the clip's 30,750 ms is 0.5. The frame line yields nothing, and the end line
  // reports 1.
  f.runner->Lines = {"frame=1", "out_time_us=15375000", "progress=end"};
  std::vector<double> fractions;
  Result<std::string> out = f.mp4.CutAndRender(Context::Background(), ExampleSpec(),
                                               [&](double x) { fractions.push_back(x); });
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "/p/rendered/.render-x/clip_001.mp4");
  EXPECT_EQ(fractions, (std::vector<double>{0.5, 1}));
  std::vector<RecordingRunner::Call> calls = f.runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Stage, "render");
  EXPECT_EQ(calls[0].Dir, "/p/rendered/.render-x");
  // -ss before the first input seeks in the source only, not in the banner. -t comes after both
  // inputs and so limits the output. The question mark in 0:a? lets a video without sound through,
  // where a plain 0:a would fail. A request that sets no Crf gets 20.
  EXPECT_EQ(calls[0].Args, (Args{"/opt/ff/ffmpeg",
                                 "-v",
                                 "error",
                                 "-y",
                                 "-ss",
                                 "61.500",
                                 "-i",
                                 "/m/source.mp4",
                                 "-i",
                                 "/p/banner.png",
                                 "-t",
                                 "30.750",
                                 "-filter_complex",
                                 std::string(kExampleGraph),
                                 "-map",
                                 "[vout]",
                                 "-map",
                                 "0:a?",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "veryfast",
                                 "-crf",
                                 "20",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-c:a",
                                 "aac",
                                 "-b:a",
                                 "192k",
                                 "-movflags",
                                 "+faststart",
                                 "-progress",
                                 "pipe:1",
                                 "-nostats",
                                 "/p/rendered/.render-x/clip_001.mp4"}));
}

TEST(Commands, ClipRenderWithoutBannerOrDocumentAndOtherCrf) {
  Fixture f;
  CutRenderSpec cut = ExampleSpec();
  cut.Banner = {};
  cut.AssPath = "";
  cut.Crf = 28;
  ASSERT_TRUE(f.mp4.CutAndRender(Context::Background(), cut, nullptr).has_value());
  RecordingRunner::Call call = f.runner->Calls().at(0);
  EXPECT_EQ(call.Dir, "");  // no document, no working folder
  // With one input, -t follows the source directly, which moves the graph from index 13 to index
  // 11.
  EXPECT_EQ(std::vector<std::string>(call.Args.begin() + 6, call.Args.begin() + 10),
            (Args{"-i", "/m/source.mp4", "-t", "30.750"}));
  // null passes the picture through unchanged, so that the graph still ends in the [vout] label
  // which -map names.
  EXPECT_TRUE(call.Args[11].ends_with(";[base]null[vout]")) << call.Args[11];
  auto crf = std::find(call.Args.begin(), call.Args.end(), "-crf");
  ASSERT_NE(crf, call.Args.end());
  EXPECT_EQ(*(crf + 1), "28");
}

TEST(Commands, ClipRenderWithAThreadCount) {
  Fixture f;
  CutRenderSpec cut = ExampleSpec();
  cut.Threads = 3;
  ASSERT_TRUE(f.mp4.CutAndRender(Context::Background(), cut, nullptr).has_value());
  Args args = f.runner->Calls().at(0).Args;
  // The graph's and the decoder's before the first input, the encoder's
  // before the output.
  EXPECT_EQ(Args(args.begin() + 4, args.begin() + 12),
            (Args{"-filter_complex_threads", "3", "-threads", "3", "-ss", "61.500", "-i",
                  "/m/source.mp4"}));
  EXPECT_EQ(Args(args.end() - 3, args.end()),
            (Args{"-threads", "3", "/p/rendered/.render-x/clip_001.mp4"}));
  // Exactly two, so the banner input gets no thread option of its own; -filter_complex_threads is
  // a different word and is not counted.
  EXPECT_EQ(std::count(args.begin(), args.end(), "-threads"), 2);
}

TEST(Commands, PreviewFrameArgumentVector) {
  Fixture f;
  f.runner->Stdout = "";  // an empty image is not a failure here
  // 12,345 ms goes to -ss as it is: the position counts from the start of the source, and the
  // clip's own StartMs of 61,500 is not added.
  Result<std::string> jpeg = f.mp4.RenderFrame(Context::Background(), ExampleSpec(), 12345);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Message();
  EXPECT_TRUE(jpeg->empty());
  RecordingRunner::Call call = f.runner->Calls().at(0);
  EXPECT_EQ(call.Stage, "preview");
  EXPECT_EQ(call.Dir, "/p/rendered/.render-x");
  // The graph is the one of the clip render, so the preview shows the same layout. There is no -t,
  // since one frame ends the run.
  EXPECT_EQ(call.Args, (Args{"/opt/ff/ffmpeg",
                             "-v",
                             "error",
                             "-ss",
                             "12.345",
                             "-i",
                             "/m/source.mp4",
                             "-i",
                             "/p/banner.png",
                             "-filter_complex",
                             std::string(kExampleGraph),
                             "-map",
                             "[vout]",
                             "-frames:v",
                             "1",
                             "-an",
                             "-f",
                             "image2pipe",
                             "-c:v",
                             "mjpeg",
                             "pipe:1"}));
}

TEST(Commands, RenderRequestValidation) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing. Each one spoils a
    // single field of a valid request.
    void (*edit)(CutRenderSpec&);
  };
  const Case cases[] = {
      {"no video", [](CutRenderSpec& s) { s.VideoPath.clear(); }},
      {"no output", [](CutRenderSpec& s) { s.OutPath.clear(); }},
      {"empty range", [](CutRenderSpec& s) { s.EndMs = s.StartMs; }},
      {"reversed range", [](CutRenderSpec& s) { s.EndMs = s.StartMs - 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    CutRenderSpec cut = ExampleSpec();
    c.edit(cut);
    Result<std::string> out = f.mp4.CutAndRender(Context::Background(), cut, nullptr);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(),
              "ffmpeg: render request requires video path, output path and a positive duration");
    // The request must be refused before a process starts, which the message alone would not show.
    EXPECT_TRUE(f.runner->Calls().empty());
  }
}

TEST(Commands, RelativePathsOfARenderAreMadeAbsolute) {
  Fixture f;
  CutRenderSpec cut = ExampleSpec();
  cut.VideoPath = "src.mp4";
  cut.OutPath = "out/-clip.mp4";
  cut.Banner.ImagePath = "banner.png";
  // The document's folder becomes the working folder, so the other relative paths must be resolved
  // against the present one: src.mp4 would otherwise be sought in docs.
  cut.AssPath = "docs/clip.ass";
  ASSERT_TRUE(f.mp4.CutAndRender(Context::Background(), cut, nullptr).has_value());
  std::string cwd = std::filesystem::current_path().string();
  RecordingRunner::Call call = f.runner->Calls().at(0);
  EXPECT_EQ(call.Dir, cwd + "/docs");
  EXPECT_EQ(call.Args[7], cwd + "/src.mp4");
  EXPECT_EQ(call.Args[9], cwd + "/banner.png");
  EXPECT_EQ(call.Args.back(), cwd + "/out/-clip.mp4");
  EXPECT_NE(call.Args[13].find("ass=filename='clip.ass'"), std::string::npos);
}

TEST(Canvas, SizesForAspectsAndExplicitValues) {
  struct Case {
    model::Aspect aspect;
    int w, h;
    Canvas want;
  };
  // Without explicit sizes the shorter side is 720 and the other follows the aspect: 21:9 gives
  // 720 * 21 / 9 = 1680. An aspect with a value of zero or less falls back to 720 by 1280. Results
  // are even, as yuv420p video needs with libx264, so 1081 becomes 1082 and 1 becomes 2.
  const Case cases[] = {
      {{9, 16}, 0, 0, {720, 1280}},
      {{16, 9}, 0, 0, {1280, 720}},
      {{1, 1}, 0, 0, {720, 720}},
      {{4, 5}, 0, 0, {720, 900}},
      {{4, 3}, 0, 0, {960, 720}},
      {{3, 4}, 0, 0, {720, 960}},
      {{0, 0}, 0, 0, {720, 1280}},
      {{-4, 3}, 0, 0, {720, 1280}},
      {{21, 9}, 0, 0, {1680, 720}},
      {{9, 16}, 1081, 1, {1082, 2}},
      // The largest odd int cannot be raised by one without wrapping negative.
      {{9, 16},
       std::numeric_limits<int>::max(),
       std::numeric_limits<int>::max(),
       {std::numeric_limits<int>::max() - 1, std::numeric_limits<int>::max() - 1}},
      {{9, 16}, 640, 0, {720, 1280}},  // one explicit value is ignored
      {{1, INT64_MAX}, 0, 0, {720, std::numeric_limits<int>::max() - 1}},
      {{7, 5}, 0, 0, {1008, 720}},
      {{10, 7}, 0, 0, {1030, 720}},  // 1028.57 rounds to 1029, made even
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.aspect.Width) + ":" + std::to_string(c.aspect.Height) + " " +
                 std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(canvasFor(c.aspect, c.w, c.h), c.want);
  }
}

TEST(FilterGraph, BannerWidthAndPosition) {
  struct Case {
    model::BannerConfig banner;
    std::string_view wantBanner;  // the banner's two steps
  };
  // Width: 33% of 720 is 237.6, cut to 237, while 0 and -5 mean the full width. Position: both
  // values 0 mean the centre, 50 and 50, but 0 with 7 is kept; -10 and 150 are moved to 0 and 100.
  // The largest width is held to the greatest 32-bit int.
  const Case cases[] = {
      {Banner("/b.png", 0, 50, 10),
       "[1:v]scale=720:-2[bn];[base][bn]overlay=W*50/100-w/2:H*10/100-h/2[preb];"},
      {Banner("/b.png", 33, 0, 0),
       "[1:v]scale=237:-2[bn];[base][bn]overlay=W*50/100-w/2:H*50/100-h/2[preb];"},
      {Banner("/b.png", 100, -10, 150),
       "[1:v]scale=720:-2[bn];[base][bn]overlay=W*0/100-w/2:H*100/100-h/2[preb];"},
      {Banner("/b.png", 50, 12.5, 100.0 / 3),
       "[1:v]scale=360:-2[bn];[base][bn]overlay=W*12.5/100-w/2:H*33.333333333333336/100-h/"
       "2[preb];"},
      {Banner("/b.png", INT64_MAX, 50, 50),
       "[1:v]scale=2147483647:-2[bn];[base][bn]overlay=W*50/100-w/2:H*50/100-h/2[preb];"},
      {Banner("/b.png", -5, 0, 7),
       "[1:v]scale=720:-2[bn];[base][bn]overlay=W*0/100-w/2:H*7/100-h/2[preb];"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantBanner);
    CutRenderSpec cut;
    cut.Banner = c.banner;
    std::string g = buildFilterGraph(720, 1280, cut);
    EXPECT_NE(g.find(c.wantBanner), std::string::npos) << g;
    EXPECT_TRUE(g.ends_with("[preb]null[vout]")) << g;
  }
}

TEST(FilterGraph, ExampleAndTheLastSteps) {
  EXPECT_EQ(buildFilterGraph(720, 1280, ExampleSpec()), kExampleGraph);
  CutRenderSpec cut;
  // Only the file name enters the graph; the folder /tmp/d is left out.
  cut.AssPath = "/tmp/d/preview.ass";
  std::string g = buildFilterGraph(1280, 720, cut);
  EXPECT_TRUE(g.starts_with("[0:v]split=2[bg][fg];[bg]scale=1280:720:")) << g;
  EXPECT_TRUE(g.ends_with("[base]ass=filename='preview.ass'[vout]")) << g;
  EXPECT_EQ(g.find("null"), std::string::npos);
  cut.AssPath.clear();
  // With neither banner nor document the base picture goes straight to the output through null.
  EXPECT_TRUE(buildFilterGraph(1280, 720, cut).ends_with("(H-h)/2[base];[base]null[vout]"));
}

TEST(FilterGraph, DocumentNamesWithGraphCharactersAreEscaped) {
  CutRenderSpec cut;
  cut.AssPath = "/d/it's [a],b;c:d.ass";
  std::string g = buildFilterGraph(720, 1280, cut);
  // The expected text has two layers of quoting. For the filter's option the name is put in quotes
  // and its own quote written as '\''; then for the graph each backslash, quote, bracket, comma
  // and semicolon gets a backslash. The colon needs none, as it stands inside the option's quotes.
  EXPECT_TRUE(g.ends_with(R"([base]ass=filename=\'it\'\\\'\'s \[a\]\,b\;c:d.ass\'[vout])")) << g;
}

TEST(Format, SecondsAndPercents) {
  const std::pair<int64_t, std::string_view> seconds[] = {
      {0, "0.000"}, {12345, "12.345"}, {61500, "61.500"}, {1500, "1.500"}, {30750, "30.750"}};
  for (auto [ms, want] : seconds) EXPECT_EQ(formatSeconds(ms), want) << ms;
  // Percents carry no trailing zeros, and 100.0 / 3 keeps the digits that read back as the same
  // double.
  const std::pair<double, std::string_view> percents[] = {
      {50, "50"}, {0, "0"}, {100, "100"}, {12.5, "12.5"}, {100.0 / 3, "33.333333333333336"}};
  for (auto [pct, want] : percents) EXPECT_EQ(formatPercent(pct), want) << pct;
}

TEST(Progress, LinesBecomeRisingFractions) {
  std::vector<double> got;
  progressCounter counter(30000, [&](double x) { got.push_back(x); });
  for (std::string_view line :
       {"frame=10", "out_time_us=15000000", "out_time_ms=15000000", "out_time_us=14000000",
        "out_time_us=N/A", "out_time=00:00:15.000000", "noequals", "out_time_us= 22500000 ",
        "out_time_us=99000000", "progress=continue", "progress= end"}) {
    counter.line(line);
  }
  // Of 30,000 ms, 15,000,000 us is 0.5. The lower 14,000,000 repeats 0.5 instead of falling,
  // 22,500,000 with blanks around it is 0.75, and 99,000,000 is held to 1. The end line gives the
  // last 1; the other keys and N/A report nothing.
  EXPECT_EQ(got, (std::vector<double>{0.5, 0.5, 0.75, 1, 1}));

  std::vector<double> zero;
  // A total of 0 must not be divided by; both the negative and the positive time report 0.
  progressCounter empty(0, [&](double x) { zero.push_back(x); });
  empty.line("out_time_us=-5");
  empty.line("out_time_us=5000");
  EXPECT_EQ(zero, (std::vector<double>{0, 0}));

  progressCounter silent(1000, nullptr);
  silent.line("progress=end");  // no callback: nothing to do, no crash
}

TEST(Probe, ReadsDurationStreamsAndFrameRates) {
  struct Case {
    const char* name;
    std::string_view json;
    model::MediaInfo want;
  };
  // Durations are in seconds and round to the nearest millisecond: 12.3456 gives 12,346. A video
  // stream gives way to a later one only while its width is 0, so 1920 stands against 1280. The
  // average frame rate is used unless it is missing or comes to 0, then the other one.
  const Case cases[] = {
      {"duration with blanks", R"({"format":{"duration":"  12.3456 "}})", {.DurationMs = 12346}},
      {"half rounds away", R"({"format":{"duration":"0.0005"}})", {.DurationMs = 1}},
      {"missing duration", R"({"format":{},"streams":[]})", {}},
      {"unreadable duration", R"({"format":{"duration":"N/A"}})", {}},
      {"first video stream with a width wins",
       R"({"format":{"duration":"2"},"streams":[
           {"codec_type":"audio"},
           {"codec_type":"video","width":0,"height":0,"avg_frame_rate":"0/0","r_frame_rate":"0/0"},
           {"codec_type":"video","width":1920,"height":1080,"avg_frame_rate":"30000/1001"},
           {"codec_type":"video","width":1280,"height":720,"avg_frame_rate":"25/1"}]})",
       {.DurationMs = 2000,
        .Width = 1920,
        .Height = 1080,
        .Fps = 30000.0 / 1001,
        .HasAudio = true}},
      {"every width 0: the last stands",
       R"({"streams":[{"codec_type":"video","width":0,"height":5,"r_frame_rate":"24"},
                      {"codec_type":"video","width":0,"height":7,"r_frame_rate":"12"}]})",
       {.Height = 7, .Fps = 12}},
      {"avg 0/0 falls back to r",
       R"({"streams":[{"codec_type":"video","width":8,"height":8,"avg_frame_rate":"0/0","r_frame_rate":"25/1"}]})",
       {.Width = 8, .Height = 8, .Fps = 25}},
      {"both rates 0/0",
       R"({"streams":[{"codec_type":"video","width":8,"height":8,"avg_frame_rate":"0/0","r_frame_rate":"0/0"}]})",
       {.Width = 8, .Height = 8, .Fps = 0}},
      {"unknown members and types ignored",
       R"({"format":{"duration":"1.5","size":"9"},"streams":[{"codec_type":"subtitle","width":3},{"codec_type":"data"}],"chapters":[]})",
       {.DurationMs = 1500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<model::MediaInfo> info = parseProbeOutput(c.json);
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    EXPECT_EQ(*info, c.want);
  }
}

TEST(Probe, RationalValues) {
  // A part that cannot be read or a divisor of 0 makes the whole value 0, so 30/0, 1/x and 1/2/3
  // need no error path. Blanks at the ends are ignored, and a value without a slash is taken as it
  // is.
  const std::pair<std::string_view, double> cases[] = {{"30000/1001", 30000.0 / 1001},
                                                       {"25", 25},
                                                       {" 25/1 ", 25},
                                                       {"0/0", 0},
                                                       {"30/0", 0},
                                                       {"", 0},
                                                       {"abc", 0},
                                                       {"1/x", 0},
                                                       {"2.5", 2.5},
                                                       {"1/2/3", 0}};
  for (auto [text, want] : cases) EXPECT_DOUBLE_EQ(parseRational(text), want) << text;
}

// Regression: the window toolkit sets the user's locale, and strtod under a
// decimal comma read ffprobe's "12.3456" as 12 and gave up on the rest.
TEST(Probe, NumbersIgnoreTheProcessLocale) {
  // Declared outside the block and given a failure to start with, so that the results outlive the
  // comma locale and the checks run after it has gone out of scope.
  Result<model::MediaInfo> info = Fail(Error::New("not run"));
  double rational = 0;
  {
    testsupport::CommaLocale comma;
    // Without such a locale the parsing below would prove nothing, so the test is skipped, not
    // passed.
    if (!comma.Active()) GTEST_SKIP() << "no nb_NO locale can be made here";
    info = parseProbeOutput(
        R"({"format":{"duration":"12.3456"},"streams":[{"codec_type":"video","width":8,"height":8,"avg_frame_rate":"29.97"}]})");
    // Both parts need the decimal point: 2.5 / 0.5 = 5, whereas reading up to the point would give
    // 2 and 0.
    rational = parseRational("2.5/0.5");
  }
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->DurationMs, 12346);
  EXPECT_DOUBLE_EQ(info->Fps, 29.97);
  EXPECT_DOUBLE_EQ(rational, 5);
}

TEST(Probe, InvalidJSONIsADecodingFailure) {
  Fixture f;
  f.runner->Stdout = "Input #0, not json";
  Result<model::MediaInfo> info = f.mp4.Probe(Context::Background(), "/m/in.mov");
  ASSERT_FALSE(info.has_value());
  const std::string& msg = info.error().Message();
  EXPECT_TRUE(msg.starts_with("ffmpeg probe: decoding ffprobe JSON: ")) << msg;
  EXPECT_GT(msg.size(), std::string_view("ffmpeg probe: decoding ffprobe JSON: ").size());

  // Readable JSON with a member of the wrong type fails the same way; it is not treated as a
  // missing width.
  f.runner->Stdout = R"({"streams":[{"codec_type":"video","width":"wide"}]})";
  info = f.mp4.Probe(Context::Background(), "/m/in.mov");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().Message().starts_with("ffmpeg probe: decoding ffprobe JSON: "));
}

}  // namespace
}  // namespace zelmar::ffmpeg
