/*
 * Pins the stored and transmitted JSON of the model types, along with the helpers that repair,
 * derive or check their values. Expected strings are compared byte for byte, so member order,
 * number formatting and the choice between null, [] and leaving a member out all count as part of
 * the format. Many cases go record to text and back, and several encode again to show that nothing
 * drifted. The rest feed small tables of inputs to helpers for placement, word timing, warnings
 * and durations. Each test builds its own records, so none depends on another having run.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include "base/sha256.h"

namespace zelmar::model {
namespace {

// The path argument shows up only as outputDir, while the other values are the fixed defaults.
// Adding a member that is written by default breaks this string.
TEST(ProjectData, DefaultRecordEncodesExactly) {
  EXPECT_EQ(json::Encode(DefaultProjectData("/home/u/Zelmar/Project-1")),
            R"({"name":"","targetTimeSec":60,"translateTo":"","videoPath":"",)"
            R"("outputDir":"/home/u/Zelmar/Project-1",)"
            R"("banner":{"imagePath":"","widthPct":100,"xPct":50,"yPct":50},)"
            R"("subtitle":{"fontFamily":"Inter","fontSizePx":48,"colorHex":"#ffffff",)"
            R"("outlineHex":"#000000","xPct":50,"yPct":50},"aspect":{"width":9,"height":16}})");
}

TEST(ProjectData, EarlierPlacementFieldsWrittenOnlyWhenSet) {
  ProjectData p = DefaultProjectData("/p");
  p.Banner.Anchor = "top";
  p.Banner.MarginPx = 12;
  std::string text = json::Encode(p);
  // The match runs through the closing brace, so anchor and marginPx must be the last banner
  // members, in that order.
  EXPECT_NE(text.find(R"("yPct":50,"anchor":"top","marginPx":12})"), std::string::npos);
}

TEST(ProjectData, ReviewBeforeBurnInWrittenOnlyWhenOnAndReadBack) {
  ProjectData p = DefaultProjectData("/p");
  const std::string off = json::Encode(p);
  // Leaving the member out when it is off keeps such a record identical to one written without the
  // setting.
  EXPECT_EQ(off.find("reviewBeforeBurnIn"), std::string::npos);
  p.ReviewBeforeBurnIn = true;
  const std::string on = json::Encode(p);
  EXPECT_TRUE(on.ends_with(R"("aspect":{"width":9,"height":16},"reviewBeforeBurnIn":true})")) << on;
  ProjectData read;
  // The decode result converts to true on failure, so ASSERT_FALSE here means the text was read.
  // Other tests ask the same thing through Ok().
  ASSERT_FALSE(json::Decode(on, read));
  EXPECT_TRUE(read.ReviewBeforeBurnIn);
  ProjectData earlier;
  ASSERT_FALSE(json::Decode(off, earlier));
  // A missing member is not an error and leaves the flag false.
  EXPECT_FALSE(earlier.ReviewBeforeBurnIn);
}

TEST(ExtraCanvases, LeftOutWhenEmptyAndOverridesOnlyWhenSet) {
  ProjectData p = DefaultProjectData("/p");
  // Empty() is a list that exists but has no items, which elsewhere encodes as [] rather than
  // null. These members must be dropped in that form too, not just when null.
  p.ExtraAspects = List<ExtraCanvas>::Empty();
  EXPECT_EQ(json::Encode(p), json::Encode(DefaultProjectData("/p")));
  Clip c;
  c.Canvases = List<ClipCanvas>::Empty();
  EXPECT_EQ(json::Encode(c).find("canvases"), std::string::npos);

  const std::string text =
      R"([{"width":1,"height":1},{"width":16,"height":9,"subtitle":{"xPct":50,"yPct":70},)"
      R"("banner":{"xPct":50,"yPct":20,"widthPct":100}}])";
  List<ExtraCanvas> extras;
  ASSERT_FALSE(json::Decode(text, extras));
  ASSERT_EQ(extras.size(), 2u);
  // An absent override decodes to no value, which is different from a placement of zeros. Encoding
  // again must therefore not invent subtitle or banner members for the 1x1 canvas.
  EXPECT_FALSE(extras[0].Subtitle);
  EXPECT_FALSE(extras[0].Banner);
  EXPECT_EQ(extras[1].Subtitle, (SubtitlePlacement{50, 70}));
  // An override holds x, y, then width, and is written in that order, whereas the project's own
  // banner writes widthPct before xPct.
  EXPECT_EQ(extras[1].Banner, (BannerPlacement{50, 20, 100}));
  EXPECT_EQ(json::Encode(extras), text);

  c.Canvases.push_back({1, 1, "/p/rendered/1x1/clip_000.mp4", 1, "f", false});
  EXPECT_TRUE(json::Encode(c).ends_with(
      R"("error":"","canvases":[{"width":1,"height":1,"outputPath":"/p/rendered/1x1/clip_000.mp4",)"
      R"("outputVersion":1,"renderedFingerprint":"f","needsRender":false}]})"));
}

TEST(ExtraCanvases, ProjectOnACanvasTakesItsAspectAndOwnPlacements) {
  ProjectData p = DefaultProjectData("/p");
  p.Subtitle.YPct = 80;
  p.Banner.ImagePath = "/b.png";
  p.Banner.WidthPct = 60;
  p.ExtraAspects = {ExtraCanvas{1, 1, std::nullopt, std::nullopt},
                    ExtraCanvas{16, 9, SubtitlePlacement{40, 30}, BannerPlacement{10, 20, 30}}};
  ProjectData plain = ProjectOnCanvas(p, p.ExtraAspects[0]);
  EXPECT_EQ(plain.Aspect, (Aspect{1, 1}));
  // The result describes a single canvas, so the list of extra ones must not be carried over into
  // it.
  EXPECT_TRUE(plain.ExtraAspects.empty());
  EXPECT_EQ(plain.Subtitle, p.Subtitle);
  EXPECT_EQ(plain.Banner, p.Banner);
  ProjectData own = ProjectOnCanvas(p, p.ExtraAspects[1]);
  EXPECT_EQ(own.Aspect, (Aspect{16, 9}));
  // An override replaces position, plus width for the banner. Font and image path still come from
  // the project, so the fields are checked one by one instead of comparing whole structs.
  EXPECT_EQ(own.Subtitle.XPct, 40);
  EXPECT_EQ(own.Subtitle.YPct, 30);
  EXPECT_EQ(own.Subtitle.FontFamily, p.Subtitle.FontFamily);
  EXPECT_EQ(own.Banner.XPct, 10);
  EXPECT_EQ(own.Banner.YPct, 20);
  EXPECT_EQ(own.Banner.WidthPct, 30);
  EXPECT_EQ(own.Banner.ImagePath, "/b.png");
  EXPECT_EQ(CanvasFolderName(Aspect{4, 5}), "4x5");
}

TEST(ProjectData, TargetTimeMsRoundsHalfAwayFromZero) {
  struct Case {
    double sec;
    int64_t want;
  };
  // Halves move away from zero on both sides: 0.0005 s is half a millisecond and gives 1, and
  // -1.0005 s gives -1001, not -1000. 0.0004 s drops to 0. A value too large for the result, such
  // as 1e300, is held at INT64_MAX.
  const Case cases[] = {{60, 60000},      {59.9995, 60000}, {0.0005, 1}, {1.0005, 1001},
                        {-1.0005, -1001}, {0, 0},           {0.0004, 0}, {1e300, INT64_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sec);
    ProjectData p;
    p.TargetTimeSec = c.sec;
    EXPECT_EQ(TargetTimeMs(p), c.want);
  }
}

TEST(MigratePlacement, AnchorsBecomePercentsAndEarlierFieldsClear) {
  struct Case {
    double x, y;
    std::string_view anchor;
    double wantX, wantY;
  };
  // The anchor counts only while both percents are 0. Then left or top gives 10, right or bottom
  // gives 90, and an axis the anchor does not name gives 50. Thus "top" becomes 50, 10, but with x
  // already 20 the pair 20, 0 is kept. Names are case-sensitive, so "Top" falls back to the centre
  // like an empty anchor.
  const Case cases[] = {
      {0, 0, "bottom-right", 90, 90}, {0, 0, "top", 50, 10}, {0, 0, "left", 10, 50},
      {0, 0, "center", 50, 50},       {0, 0, "", 50, 50},    {0, 0, "Top", 50, 50},
      {0, 35, "bottom-right", 0, 35}, {20, 0, "top", 20, 0}, {0, 0, "bottom-left", 10, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    ProjectData p = DefaultProjectData("/p");
    p.Banner.XPct = c.x;
    p.Banner.YPct = c.y;
    p.Banner.Anchor = c.anchor;
    // The margin has no influence on the percents: "bottom-right" still gives 90, 90 with 30 here.
    // It is only cleared.
    p.Banner.MarginPx = 30;
    p.Subtitle.XPct = 0;
    p.Subtitle.YPct = 0;
    p.Subtitle.Anchor = "top-right";
    MigratePlacement(&p);
    EXPECT_EQ(p.Banner.XPct, c.wantX);
    EXPECT_EQ(p.Banner.YPct, c.wantY);
    EXPECT_EQ(p.Banner.Anchor, "");
    EXPECT_EQ(p.Banner.MarginPx, 0);
    EXPECT_EQ(p.Subtitle.XPct, 90);  // the two placements convert independently
    EXPECT_EQ(p.Subtitle.YPct, 10);
  }
  // A null pointer is accepted and must simply return.
  MigratePlacement(nullptr);
}

TEST(MigratePlacement, StoredRecordWithoutEarlierMembersLoadsCentred) {
  ProjectData p;
  ASSERT_TRUE(
      json::Decode(R"({"banner":{"xPct":0,"yPct":0},"subtitle":{"xPct":0,"yPct":0}})", p).Ok());
  // With no anchor, 0, 0 is taken as not set, so a placement stored at exactly that corner is also
  // moved to the centre.
  MigratePlacement(&p);
  EXPECT_EQ(p.Banner.XPct, 50);
  EXPECT_EQ(p.Banner.YPct, 50);
  EXPECT_EQ(p.Subtitle.XPct, 50);
  EXPECT_EQ(p.Subtitle.YPct, 50);
}

TEST(ScriptWarning, ValidOnlyWhenEveryRuleHolds) {
  const ScriptWarning good{"translation_fallback", "provider_failure", "en", 0, 3, 4};
  struct Case {
    std::string_view what;
    ScriptWarning w;
    bool want;
  };
  // Copies the good warning and changes one field, so a refused case can be blamed on that field
  // alone.
  auto with = [&](auto change) {
    ScriptWarning w = good;
    change(w);
    return w;
  };
  const Case cases[] = {
      {"whole script, four attempts", good, true},
      {"one attempt", with([](auto& w) { w.Attempts = 1; }), true},
      {"every reason", with([](auto& w) { w.Reason = "malformed_candidate"; }), true},
      {"zero attempts", with([](auto& w) { w.Attempts = 0; }), false},
      {"five attempts", with([](auto& w) { w.Attempts = 5; }), false},
      {"end past count", with([](auto& w) { w.EndIndex = 4; }), false},
      {"empty range", with([](auto& w) { w.StartIndex = 3; }), false},
      {"negative start", with([](auto& w) { w.StartIndex = -1; }), false},
      {"capital target", with([](auto& w) { w.TargetLanguage = "EN"; }), false},
      {"empty target", with([](auto& w) { w.TargetLanguage = ""; }), false},
      {"unknown target", with([](auto& w) { w.TargetLanguage = "xx"; }), false},
      {"other code", with([](auto& w) { w.Code = "translation"; }), false},
      {"other reason", with([](auto& w) { w.Reason = "timeout"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 3 is the segment count. The range is half-open, so 0 to 3 covers the whole script, an
    // end of 4 runs past it, and 3 to 3 is empty. Attempts must lie between 1 and 4.
    EXPECT_EQ(Valid(c.w, 3), c.want);
  }
}

TEST(Script, WarningsLeftOutWhenEmptyAndSegmentsNullOrEmpty) {
  Script s;
  s.Language = "en";
  // A list that was never set encodes as null and one made by Empty() as [], so segments keeps the
  // two apart. Warnings disappear in both forms.
  EXPECT_EQ(json::Encode(s), R"({"segments":null,"language":"en","cleaned":false})");
  s.Segments = json::List<SubtitleSegment>::Empty();
  s.Warnings = json::List<ScriptWarning>::Empty();
  EXPECT_EQ(json::Encode(s), R"({"segments":[],"language":"en","cleaned":false})");

  Script back;
  ASSERT_TRUE(json::Decode(R"({"segments":null,"language":"en"})", back).Ok());
  EXPECT_TRUE(back.Segments.empty());
  EXPECT_FALSE(back.Cleaned);
}

TEST(SubtitleSegment, DigestOfEncodingIsStable) {
  SubtitleSegment seg{"", 0, 1000, "Hi"};
  std::string text = json::Encode(seg);
  EXPECT_EQ(text, R"({"id":"","startMs":0,"endMs":1000,"text":"Hi"})");
  // The hash covers the exact encoded bytes, so reordering members or adding a space would change
  // it, and digests computed earlier would stop matching.
  EXPECT_TRUE(Sha256Hex(text).starts_with("c40e5b98c70d"));
  EXPECT_EQ(DurationMs(seg), 1000);
  // The duration is a plain end minus start, 100 - 900 = -800. Callers must be ready for a
  // negative value from a reversed cue.
  EXPECT_EQ(DurationMs(SubtitleSegment{"", 900, 100, ""}), -800);
}

TEST(SubtitleSegment, WordsWrittenAfterTextOnlyWhenPresent) {
  const std::string bare = R"({"id":"c1","startMs":0,"endMs":1000,"text":"Hi there"})";
  SubtitleSegment seg{"c1", 0, 1000, "Hi there"};
  EXPECT_EQ(json::Encode(seg), bare);
  // An empty word list must encode like an unset one, or the text, and any digest taken of it,
  // would change for cues without words.
  seg.Words = List<TimedWord>::Empty();
  EXPECT_EQ(json::Encode(seg), bare);

  seg.Words = {{"Hi", 0, 400}, {"there", 450, 1000}};
  const std::string worded =
      R"({"id":"c1","startMs":0,"endMs":1000,"text":"Hi there","words":)"
      R"([{"text":"Hi","startMs":0,"endMs":400},{"text":"there","startMs":450,"endMs":1000}]})";
  EXPECT_EQ(json::Encode(seg), worded);
  SubtitleSegment back;
  ASSERT_FALSE(json::Decode(worded, back));
  EXPECT_EQ(back, seg);

  // An earlier file, and one whose words are null, read as a cue without words
  // and write back byte for byte.
  for (const char* text :
       {bare.c_str(), R"({"id":"c1","startMs":0,"endMs":1000,"text":"Hi there","words":null})"}) {
    SCOPED_TRACE(text);
    SubtitleSegment earlier;
    ASSERT_FALSE(json::Decode(text, earlier));
    EXPECT_TRUE(earlier.Words.empty());
    EXPECT_EQ(json::Encode(earlier), bare);
  }
}

TEST(SubtitleSegment, FitWordsKeepsTheSpellingInsideTheCue) {
  struct Case {
    const char* name;
    List<TimedWord> words;  // of a cue from 1000 to 2000 ms
    List<TimedWord> want;
  };
  // Starts are clamped to the cue and may not go backwards, and an end may not precede its own
  // start. For b at 1200 to 1400 after a at 1500, the start rises to 1500 and the end follows to
  // 1500. Only starts are ordered: b may still begin before a ends at 1700.
  const Case cases[] = {
      {"inside stays as it is",
       {{"a", 1000, 1500}, {"b", 1500, 2000}},
       {{"a", 1000, 1500}, {"b", 1500, 2000}}},
      {"overhanging words are clamped",
       {{"a", 900, 1200}, {"b", 1800, 2300}},
       {{"a", 1000, 1200}, {"b", 1800, 2000}}},
      {"words wholly outside end on the edge",
       {{"a", 100, 200}, {"b", 2500, 2600}},
       {{"a", 1000, 1000}, {"b", 2000, 2000}}},
      {"a reversed word ends where it starts", {{"a", 1600, 1200}}, {{"a", 1600, 1600}}},
      {"a start before the previous one moves up",
       {{"a", 1500, 1700}, {"b", 1200, 1400}},
       {{"a", 1500, 1700}, {"b", 1500, 1500}}},
      {"blank words go, texts are trimmed",
       {{" a", 1000, 1100}, {" \t", 1100, 1200}, {"b ", 1200, 1300}},
       {{"a", 1000, 1100}, {"b", 1200, 1300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubtitleSegment seg{"c", 1000, 2000, "a b", c.words};
    FitWords(seg);
    EXPECT_EQ(seg.Words, c.want);
    // Trimming and dropping words must leave the cue's own text alone.
    EXPECT_EQ(seg.Text, "a b");
  }
  // A cue that ends before it starts has no span to fit words into, so they are all dropped.
  SubtitleSegment reversed{"c", 2000, 1000, "a", {{"a", 1000, 1500}}};
  FitWords(reversed);
  EXPECT_TRUE(reversed.Words.empty());
}

TEST(StateSnapshot, NoProjectFormAndRoundTrip) {
  StateSnapshot empty;
  // The workflow is filled in explicitly because its defaults, such as mode "idle" and clipIndex
  // -1, come from this function. The project stays zeroed, and hasProject is what tells a reader
  // to ignore it.
  empty.Workflow = DefaultWorkflowState();
  EXPECT_EQ(
      json::Encode(empty),
      R"({"project":{"name":"","targetTimeSec":0,"translateTo":"","videoPath":"","outputDir":"",)"
      R"("banner":{"imagePath":"","widthPct":0,"xPct":0,"yPct":0},)"
      R"("subtitle":{"fontFamily":"","fontSizePx":0,"colorHex":"","outlineHex":"","xPct":0,"yPct":0},)"
      R"("aspect":{"width":0,"height":0}},"hasProject":false,)"
      R"("script":{"segments":null,"language":"","cleaned":false},"clips":null,)"
      R"("workflow":{"automatic":false,"revision":0,"runID":"","jobID":"","mode":"idle",)"
      R"("phase":"idle","stage":"","error":"","clipIndex":-1,)"
      R"("extraction":{"reached":false,"hasResult":false,"stale":false},)"
      R"("splitting":{"reached":false,"hasResult":false,"stale":false},)"
      R"("rendering":{"reached":false,"hasResult":false,"stale":false},)"
      R"("sourceIdentity":"","extractionInput":"","splitInput":"","sourceDurationMs":0,)"
      R"("draftScript":null}})");

  StateSnapshot full;
  full.HasProject = true;
  full.Project = DefaultProjectData("/p");
  full.Script.Segments = {SubtitleSegment{"cue-1", 0, 500, "a"}};
  Clip clip;
  clip.Index = 2;
  clip.OutputVersion = 3;
  clip.Status = kClipDone;
  clip.Segments = full.Script.Segments;
  full.Clips = {clip};
  full.Workflow = DefaultWorkflowState();
  // This is the largest unsigned 64-bit value. A path through double would round it, so the round
  // trip shows that revisions are read as integers.
  full.Workflow.Revision = 18446744073709551615u;
  // An empty draft is still a draft: it must come back as a present script, not as the null
  // written when there is none.
  full.Workflow.DraftScript = Script{};
  std::string text = json::Encode(full);
  StateSnapshot back;
  ASSERT_TRUE(json::Decode(text, back).Ok());
  EXPECT_EQ(back, full);
  // Comparing the text as well catches a list that changes between null and [] on the way.
  EXPECT_EQ(json::Encode(back), text);
}

TEST(StateEvent, WrapsRevisionAndData) {
  StateEvent<json::List<Clip>> ev{7, json::List<Clip>::Empty()};
  EXPECT_EQ(json::Encode(ev), R"({"revision":7,"data":[]})");
  StateEvent<Script> none{1, {}};
  EXPECT_EQ(json::Encode(none),
            R"({"revision":1,"data":{"segments":null,"language":"","cleaned":false}})");
}

TEST(Workflow, EmptyModeIsHandedOutAsDefault) {
  WorkflowState stored;
  stored.Phase = "working";
  stored.ClipIndex = 4;
  // An empty mode marks the whole record as unset, so phase "working" and clip 4 are discarded
  // too, not merely the mode filled in.
  EXPECT_EQ(NormalizedWorkflow(stored), DefaultWorkflowState());
  WorkflowState running = DefaultWorkflowState();
  running.Mode = kModeManual;
  EXPECT_EQ(NormalizedWorkflow(running).Mode, "manual");
}

TEST(TranslateTargets, FixedListInOrder) {
  auto targets = TranslateTargets();
  ASSERT_EQ(targets.size(), 13u);
  EXPECT_EQ(json::Encode(targets[1]), R"({"code":"ru","name":"Russian","label":"Русский"})");
  std::string codes;
  for (const TranslateTarget& t : targets) codes += t.Code + " ";
  // The order is part of the contract, so a new language needs its place here and in the count
  // above. The trailing space comes from the loop.
  EXPECT_EQ(codes, "en ru nb de fr es it pt pl tr zh ja ar ");
  EXPECT_EQ(targets.back().Label, "العربية");
}

TEST(JobPayloads, MembersInOrder) {
  JobProgress p{"j", "r", 1.25, "rendering", 1, "rendering clip", -1, {}};
  EXPECT_EQ(json::Encode(p),
            R"({"jobID":"j","runID":"r","clipPct":1.25,"stage":"rendering","pct":1,)"
            R"("message":"rendering clip","clipIndex":-1})");
  // Per-clip progress comes last and appears only when there are entries; with an empty list the
  // encoding above has no clips member at all.
  p.Clips = {{.ClipIndex = 2, .ClipPct = 0.5}, {.ClipIndex = 4, .ClipPct = 0.25}};
  EXPECT_EQ(json::Encode(p),
            R"({"jobID":"j","runID":"r","clipPct":1.25,"stage":"rendering","pct":1,)"
            R"("message":"rendering clip","clipIndex":-1,)"
            R"("clips":[{"clipIndex":2,"clipPct":0.5},{"clipIndex":4,"clipPct":0.25}]})");
  EXPECT_EQ(json::Encode(JobTerminal{"splitting", "j", ""}),
            R"({"stage":"splitting","jobID":"j","runID":""})");
}

}  // namespace
}  // namespace zelmar::model
