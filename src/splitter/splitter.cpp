#include "splitter/splitter.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace zelmar::splitter {
namespace {

using model::Clip;
using model::SubtitleSegment;

// Far beyond any video (about 31,000 years); keeps the arithmetic on aimed
// end times from overflowing for absurd targets.
constexpr double kMaxTargetMs = 1e15;

// Rounds to the nearest integer, halves away from zero.
int64_t roundMs(double ms) {
  return static_cast<int64_t>(std::llround(ms));
}

// The index of the last segment of the clip that starts with segment
// `first`, aiming at an end time of `aimedEnd` milliseconds.
size_t chooseCut(std::span<const SubtitleSegment> segments, size_t first, int64_t aimedEnd,
                 int64_t tolerance) {
  size_t best = segments.size();
  int64_t bestDistance = 0;
  for (size_t i = first; i < segments.size(); ++i) {
    int64_t distance = std::llabs(segments[i].EndMs - aimedEnd);
    if (distance > tolerance) continue;
    // Strictly closer wins; at equal distance the earlier end wins, and at
    // an equal end the first one found stays.
    if (best == segments.size() || distance < bestDistance ||
        (distance == bestDistance && segments[i].EndMs < segments[best].EndMs)) {
      best = i;
      bestDistance = distance;
    }
  }
  if (best != segments.size()) return best;
  for (size_t i = first; i < segments.size(); ++i) {
    if (segments[i].EndMs >= aimedEnd) return i;
  }
  return segments.size() - 1;
}

json::List<Clip> greedyClips(std::span<const SubtitleSegment> segments, int64_t target,
                             int64_t tolerance) {
  json::List<Clip> clips = json::List<Clip>::Empty();
  int64_t clipStart = segments.front().StartMs;
  size_t next = 0;
  while (next < segments.size()) {
    size_t cut = chooseCut(segments, next, clipStart + target, tolerance);
    Clip clip;
    clip.StartMs = clipStart;
    clip.EndMs = segments[cut].EndMs;
    clip.Segments = json::List<SubtitleSegment>(segments.begin() + static_cast<ptrdiff_t>(next),
                                                segments.begin() + static_cast<ptrdiff_t>(cut) + 1);
    clip.Status = model::kClipPending;
    clips.push_back(std::move(clip));
    clipStart = segments[cut].EndMs;
    next = cut + 1;
  }
  return clips;
}

}  // namespace

Result<json::List<Clip>> Split(const model::Script& script, double targetSeconds) {
  static const Error kNotPositive = Error::New("splitter: target time must be positive");
  // Written so that NaN fails too.
  if (!(targetSeconds > 0)) return Fail(kNotPositive);
  if (script.Segments.empty()) return Fail(Error::New("splitter: script has no segments"));
  double targetMs = std::min(1000 * targetSeconds, kMaxTargetMs);
  int64_t target = roundMs(targetMs);
  if (target <= 0) return Fail(kNotPositive);
  int64_t tolerance = std::min<int64_t>(roundMs(0.15 * static_cast<double>(target)), 10000);
  int64_t shortestLast = roundMs(0.25 * static_cast<double>(target));

  json::List<Clip> clips = greedyClips(script.Segments, target, tolerance);
  if (clips.size() >= 2 && model::DurationMs(clips.back()) < shortestLast) {
    Clip last = std::move(clips.back());
    clips.pop_back();
    Clip& before = clips.back();
    before.EndMs = last.EndMs;
    before.Segments.insert(before.Segments.end(), last.Segments.begin(), last.Segments.end());
  }
  for (size_t i = 0; i < clips.size(); ++i) clips[i].Index = static_cast<int64_t>(i);
  return clips;
}

}  // namespace zelmar::splitter
