/*
 * Checks how a timed script is cut into clips by running Split on small made-up scripts and
 * comparing the results with hand-computed ranges. One helper builds a script from start and end
 * pairs in milliseconds, while targets are given in seconds. Another walks the returned clips and
 * the source segments side by side, so a lost, repeated, reordered or altered segment shows up
 * along with wrong clip times. Table-driven cases cover the cut and error rules, and separate
 * tests cover the smallest and largest targets.
 */
#include "splitter/splitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zelmar::splitter {
namespace {

using model::Clip;
using model::Script;
using model::SubtitleSegment;

// Every cue with its words, which a clip's copy of it keeps.
Script scriptOf(std::vector<std::pair<int64_t, int64_t>> ranges) {
  Script s;
  s.Segments = json::List<SubtitleSegment>::Empty();
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    // The number in the id and text sets apart cues with equal times. Two words meet at the cue's
    // midpoint, rounded down: a cue of 0-1 ms gets words at 0-0 and 0-1.
    s.Segments.push_back(SubtitleSegment{
        "cue-" + std::to_string(i),
        start,
        end,
        "text " + std::to_string(i),
        {{"text", start, (start + end) / 2}, {std::to_string(i), (start + end) / 2, end}}});
  }
  return s;
}

// One clip as start, end and the number of segments it holds.
struct Want {
  int64_t start;
  int64_t end;
  size_t segments;
};

// An ASSERT here leaves only this helper, so the calling test carries on with its next statement
// or table row.
void expectClips(const Script& script, const json::List<Clip>& clips,
                 const std::vector<Want>& want) {
  // Checked first because the loop indexes `want` by clip.
  ASSERT_EQ(clips.size(), want.size());
  // Runs on across clips, never reset, so each clip must begin with the segment after the previous
  // clip's last one.
  size_t next = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(i);
    const Clip& c = clips[i];
    EXPECT_EQ(c.Index, static_cast<int64_t>(i));
    EXPECT_EQ(c.StartMs, want[i].start);
    EXPECT_EQ(c.EndMs, want[i].end);
    EXPECT_EQ(c.Status, "pending");
    // A freshly split clip has no render behind it, so the render fields must still be blank.
    EXPECT_EQ(c.OutputVersion, 0u);
    EXPECT_TRUE(c.RenderedFingerprint.empty());
    EXPECT_FALSE(c.NeedsRender);
    EXPECT_TRUE(c.OutputPath.empty());
    EXPECT_TRUE(c.Error.empty());
    ASSERT_EQ(c.Segments.size(), want[i].segments);
    // Every segment lands in exactly one clip, unchanged and in order.
    for (const SubtitleSegment& seg : c.Segments) {
      ASSERT_LT(next, script.Segments.size());
      EXPECT_EQ(seg, script.Segments[next]);
      ++next;
    }
  }
  // Catches segments left off the end, which the per-clip checks can't see.
  EXPECT_EQ(next, script.Segments.size());
}

// With a 30 s target the tolerance is 4,500 ms. The first aim is 30,000, where the end at 29,000
// beats 26,000 and 33,000. The next aim is 29,000 + 30,000 = 59,000, and only 61,000 lies within
// reach.
TEST(Split, WorkedExample) {
  Script s = scriptOf({{0, 4000},
                       {4000, 9000},
                       {9500, 14000},
                       {14000, 20000},
                       {20000, 26000},
                       {26000, 29000},
                       {29500, 33000},
                       {33000, 40000},
                       {40000, 52000},
                       {52000, 61000},
                       {61000, 64000}});
  Result<json::List<Clip>> clips = Split(s, 30);
  ASSERT_TRUE(clips) << clips.error().Message();
  // The third clip (61,000-64,000) is shorter than 7,500 ms and is merged.
  expectClips(s, *clips, {{0, 29000, 6}, {29000, 64000, 5}});
}

TEST(Split, CutRules) {
  struct Case {
    std::string_view name;
    double target;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::vector<Want> want;
  };
  // At a 30 s target, ends within 4,500 ms of the aim compete and a last clip under 7,500 ms is
  // merged. In "the merge happens once", neither 31,000 nor 32,000 reaches the second aim of
  // 60,000, so both cues form one 2,000 ms tail that joins the first clip.
  const Case cases[] = {
      {"a single short clip is never merged", 30, {{0, 5000}}, {{0, 5000, 1}}},
      {"equal distance prefers the earlier end",
       30,
       {{0, 28000}, {28000, 32000}, {32000, 62000}},
       {{0, 28000, 1}, {28000, 62000, 2}}},
      {"equal end keeps the first segment in order",
       30,
       {{0, 10000}, {10000, 30000}, {30000, 30000}, {30000, 60000}},
       {{0, 30000, 2}, {30000, 60000, 2}}},
      // Tolerance 10,000 (not 18,000): 102,000 is outside, 110,000 inside.
      {"tolerance is capped at 10 s",
       120,
       {{0, 102000}, {102000, 110000}, {110000, 240000}},
       {{0, 110000, 2}, {110000, 240000, 1}}},
      {"without an end in the window the first end after the aim is taken",
       30,
       {{0, 45000}, {45000, 60000}, {60000, 75000}},
       {{0, 45000, 1}, {45000, 75000, 2}}},
      {"a last clip of exactly the shortest length stays",
       30,
       {{0, 30000}, {30000, 37500}},
       {{0, 30000, 1}, {30000, 37500, 1}}},
      {"a last clip one millisecond shorter is merged",
       30,
       {{0, 30000}, {30000, 37499}},
       {{0, 37499, 2}}},
      {"the merge happens once", 30, {{0, 30000}, {30000, 31000}, {31000, 32000}}, {{0, 32000, 3}}},
      {"first clip starts at the first segment, gaps belong to the next clip",
       30,
       {{2500, 20000}, {20000, 32500}, {33000, 50000}, {50000, 62500}},
       {{2500, 32500, 2}, {32500, 62500, 2}}},
      {"a script ending early ends on its last segment",
       30,
       {{0, 10000}, {10000, 20000}},
       {{0, 20000, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = scriptOf(c.ranges);
    Result<json::List<Clip>> clips = Split(s, c.target);
    ASSERT_TRUE(clips) << clips.error().Message();
    expectClips(s, *clips, c.want);
  }
}

TEST(Split, Failures) {
  struct Case {
    std::string_view name;
    double target;
    size_t segments;
    std::string_view want;
  };
  // 0.0004 s is positive but rounds from 0.4 ms to 0, so it passes the first target check and
  // fails the one after rounding.
  const Case cases[] = {
      {"zero target", 0, 1, "splitter: target time must be positive"},
      {"negative target", -3, 1, "splitter: target time must be positive"},
      {"NaN target", std::nan(""), 1, "splitter: target time must be positive"},
      {"target below half a millisecond", 0.0004, 1, "splitter: target time must be positive"},
      {"target is checked before the script", 0, 0, "splitter: target time must be positive"},
      {"no segments", 30, 0, "splitter: script has no segments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = scriptOf({});
    // Repeated identical cues will do, since these cases fail before any segment is read.
    for (size_t i = 0; i < c.segments; ++i) s.Segments.push_back({"a", 0, 1000, "x"});
    Result<json::List<Clip>> clips = Split(s, c.target);
    ASSERT_FALSE(clips);
    EXPECT_EQ(clips.error().Message(), c.want);
  }
}

// 0.5 ms rounds to a target of 1 ms, for which the tolerance and the shortest last clip both round
// to 0. Each 1 ms cue then becomes its own clip and the second isn't merged.
TEST(Split, HalfAMillisecondRoundsUp) {
  Result<json::List<Clip>> clips = Split(scriptOf({{0, 1}, {1, 2}}), 0.0005);
  ASSERT_TRUE(clips) << clips.error().Message();
  EXPECT_EQ(clips->size(), 2u);
}

TEST(Split, HugeTargetGivesOneClip) {
  Script s = scriptOf({{0, 1000}, {1000, 2000}});
  // Both values are capped before rounding to an integer. No end comes near the aim, so the clip
  // runs to the last segment, and being the only clip it stays however short it is.
  for (double target : {1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(target);
    Result<json::List<Clip>> clips = Split(s, target);
    ASSERT_TRUE(clips) << clips.error().Message();
    expectClips(s, *clips, {{0, 2000, 2}});
  }
}

}  // namespace
}  // namespace zelmar::splitter
