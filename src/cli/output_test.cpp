/*
 * Drives an Output through writers that append to strings and a clock that a test moves by hand,
 * then compares the text it wrote. Because time stands still between the steps, elapsed times and
 * estimates can be checked to the second. A Harness holds one style; tests send it events and
 * lines, then read written for the normal output and errors for the error writer.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "model/model.h"

namespace zelmar::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// An output writing into strings, on a clock the test moves.
struct Harness {
  // The callbacks keep this pointer, so a Harness must stay where it was built: a copy or a move
  // would still write into the old one.
  explicit Harness(Style style)
      : out(
            style, [this](std::string_view t) { written += t; },
            [this](std::string_view t) { errors += t; }, [this] { return now; }) {}

  // The default clip of 0 matters only for the rendering stage, the one whose lines name a clip.
  void Progress(std::string job, std::string stage, double pct, std::string message,
                int64_t clip = 0) {
    model::JobProgress p{job, "run", pct, stage, pct, message, clip};
    EmitRecord(&out, "job:progress", p);
  }
  void Done(std::string job, std::string stage) {
    EmitRecord(&out, "job:done", model::JobTerminal{stage, job, "run"});
  }

  steady_clock::time_point now = steady_clock::time_point() + 1000s;
  std::string written;
  std::string errors;
  Output out;
};

TEST(Output, PlainLinesNameEachStepOnceAndTheEnd) {
  Harness h(Style::kLines);
  // The message repeats the stage's name, so no line is written, but the bar opens here and the 75
  // s of the end line count from this event.
  h.Progress("j1", "extraction", 0, "extraction");
  h.Progress("j1", "extraction", 0.05, "probing video");
  h.Progress("j1", "extraction", 0.45, "transcribing");
  h.Progress("j1", "extraction", 0.45, "transcribing");  // repeated: no new line
  h.now += 75s;
  h.Progress("j1", "extraction", 1, "extraction");
  h.Done("j1", "extraction");
  h.Progress("j2", "rendering", 0, "rendering clip", 0);
  // The message is the same as before; the new clip index alone brings the second line.
  h.Progress("j2", "rendering", 0.5, "rendering clip", 1);
  h.Done("j2", "rendering");
  h.out.Line("clip 0 done");
  h.out.Failure("zelmar-cli: something");
  EXPECT_EQ(h.written,
            "extraction: probing video 5%\n"
            "extraction: transcribing 45%\n"
            "extraction: done in 1:15\n"
            "rendering: rendering clip (clip 0) 0%\n"
            "rendering: rendering clip (clip 1) 50%\n"
            "rendering: done in 0:00\n"
            "clip 0 done\n");
  EXPECT_EQ(h.errors, "zelmar-cli: something\n");
}

TEST(Output, ElapsedCountsEverySecondAndTimeLeftFollowsTheStepsOwnRate) {
  Harness h(Style::kBars);
  // Each draw starts with a carriage return, so the text from the last one on is the latest draw.
  auto last = [&] { return h.written.substr(h.written.rfind('\r')); };
  h.Progress("j1", "extraction", 0, "extraction");
  h.now += 2s;
  // This message starts a step at 0.45. At the Tick 30 s later nothing has been added to it, so
  // there is no rate to use.
  h.Progress("j1", "extraction", 0.45, "transcribing");
  // The transcription says nothing for half a minute: the clock goes on and
  // no estimate is made up from the quick audio step before it.
  h.now += 30s;
  h.out.Tick();
  EXPECT_EQ(last(),
            "\rextraction [###########-------------]  45%  0:32 elapsed  --:-- left  "
            "transcribing\x1b[K");
  // Once it moves, its own rate tells the rest: 0.2 in the step's 50 s, 0.35
  // to go.
  h.now += 20s;
  h.Progress("j1", "extraction", 0.65, "transcribing");
  h.out.Tick();
  EXPECT_EQ(last(),
            "\rextraction [################--------]  65%  0:52 elapsed  1:28 left  "
            "transcribing\x1b[K");
  // Nearly done is never "0:00 left".
  h.now += 80s;
  // 130 s into the step with 0.549 done, 0.001 is left: about 0.24 s, which is raised to a whole
  // second.
  h.Progress("j1", "extraction", 0.999, "transcribing");
  h.out.Tick();
  EXPECT_NE(last().find("  0:01 left  "), std::string::npos) << last();
}

TEST(Output, BarsShowPercentElapsedAndTimeLeftOnOneLine) {
  Harness h(Style::kBars);
  h.Progress("j1", "splitting", 0, "splitting");
  h.now += 10s;
  // The step is new, so the whole stage's rate is used: 10 s for 0.25 leaves 30 s for 0.75. The
  // bar fills 0.25 * 24 = 6 cells.
  h.Progress("j1", "splitting", 0.25, "splitting into clips");
  // Each draw returns to the start of the line and clears what is right of it.
  std::string last = h.written.substr(h.written.rfind('\r'));
  EXPECT_EQ(last,
            "\rsplitting  [######------------------]  25%  0:10 elapsed  0:30 left  "
            "splitting into clips\x1b[K");
  EXPECT_EQ(h.written.find('\n'), std::string::npos);
  // A throttled step is not drawn; a new message is.
  size_t before = h.written.size();
  h.now += 10ms;
  h.Progress("j1", "splitting", 0.3, "splitting into clips");
  EXPECT_EQ(h.written.size(), before);
  h.Progress("j1", "splitting", 0.9, "saving clips");
  EXPECT_NE(h.written.size(), before);
  h.Done("j1", "splitting");
  // Done clears the message, so nothing stands between the time left and the erase sequence. The
  // elapsed 10.01 s is cut to 0:10.
  EXPECT_TRUE(h.written.ends_with(" 100%  0:10 elapsed  0:00 left\x1b[K  done\n")) << h.written;

  // A result line ends an open bar first.
  h.Progress("j2", "rendering", 0.5, "rendering clip", 2);
  h.out.Line("result");
  EXPECT_TRUE(h.written.ends_with("(clip 2)\x1b[K\nresult\n")) << h.written;
}

TEST(Output, JSONIsOneEventPerLineWithThePayloadAsSent) {
  Harness h(Style::kJSON);
  // Compared byte for byte below, so the payload may not be reordered or respaced on its way.
  const std::string payload = R"({"revision":7,"data":{"name":"a\"b","x":[1,2.5]}})";
  h.out.Emit("project:updated", json::RawJSON{payload});
  h.Done("j1", "rendering");
  // Held back for the final event, which this test does not ask for, so it must not appear in
  // written.
  h.out.Line("not for JSON readers");
  EXPECT_EQ(h.written,
            "{\"name\":\"project:updated\",\"data\":" + payload + "}\n" +
                R"({"name":"job:done","data":{"stage":"rendering","jobID":"j1","runID":"run"}})" +
                "\n");
}

TEST(Output, QuietShowsResultsAndFailuresWithoutProgress) {
  Harness h(Style::kQuiet);
  h.Progress("j1", "extraction", 0.5, "transcribing");
  h.Done("j1", "extraction");
  h.out.Line("/v.mp4 -> /p");
  h.out.Failure("zelmar-cli: bad");
  h.out.End(1);
  EXPECT_EQ(h.written, "/v.mp4 -> /p\n");
  EXPECT_EQ(h.errors, "zelmar-cli: bad\n");
}

// The last event tells the outcome, so that a reader of the events needs
// nothing else; the other styles say nothing more.
TEST(Output, JSONEndsWithOneEventOfTheOutcome) {
  // want holds only the start of the final object; the lists after it are the same for every case
  // and are added in the comparison.
  struct Case {
    int status;
    std::vector<std::string> failures;
    std::string want;
  };
  const Case kCases[] = {
      {0, {}, R"({"outcome":"done","exitStatus":0,"message":"")"},
      {1,
       {"zelmar-cli: clip 1 failed", "zelmar-cli: 1 of 2 clips failed to render"},
       R"({"outcome":"failed","exitStatus":1,"message":"clip 1 failed\n1 of 2 clips failed to render")"},
      {2,
       {"zelmar-cli: /x: no such video file"},
       R"({"outcome":"failed","exitStatus":2,"message":"/x: no such video file")"},
      {130, {}, R"({"outcome":"cancelled","exitStatus":130,"message":"")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    Harness h(Style::kJSON);
    h.out.Line("/v.mp4 -> /p");
    h.out.NoteProject("/p");
    h.out.NoteFile("/p/rendered/a.mp4");
    h.out.NoteFile("/p/rendered/a.mp4");  // once
    for (const std::string& f : c.failures) h.out.Failure(f);
    h.out.End(c.status);
    EXPECT_EQ(h.written, R"({"name":"cli:end","data":)" + c.want +
                             R"(,"projects":["/p"],"files":["/p/rendered/a.mp4"],)"
                             R"("lines":["/v.mp4 -> /p"]}})" +
                             "\n");
  }
  for (Style style : {Style::kLines, Style::kBars}) {
    Harness h(style);
    h.out.End(1);
    EXPECT_EQ(h.written, "");
  }
}

TEST(Output, StyleFollowsTheModeAndTheTerminal) {
  EXPECT_EQ(StyleFor(OutputMode::kAuto, true), Style::kBars);
  EXPECT_EQ(StyleFor(OutputMode::kAuto, false), Style::kLines);
  EXPECT_EQ(StyleFor(OutputMode::kJSON, true), Style::kJSON);
  EXPECT_EQ(StyleFor(OutputMode::kQuiet, false), Style::kQuiet);
  EXPECT_EQ(FormatDuration(3723s), "1:02:03");
  EXPECT_EQ(FormatDuration(-5s), "0:00");
}

}  // namespace
}  // namespace zelmar::cli
