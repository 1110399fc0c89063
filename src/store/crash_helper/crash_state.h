// The states the crash-test helper commits: state k is told apart from its
// neighbours in every one of the four project files.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "model/model.h"

namespace zelmar::store::crashtest {

inline void ApplyState(int64_t k, model::StateSnapshot& s) {
  s.Project.Name = "crash-" + std::to_string(k);
  s.Project.TargetTimeSec = 10 + static_cast<double>(k % 3);
  s.Script = model::Script{};
  s.Script.Segments = json::List<model::SubtitleSegment>::Empty();
  s.Script.Language = "en";
  for (int64_t i = 0; i <= k % 7; ++i) {
    s.Script.Segments.push_back({"s" + std::to_string(i), i * 1000, i * 1000 + 900,
                                 "state " + std::to_string(k) + " cue " + std::to_string(i)});
  }
  s.Clips = json::List<model::Clip>::Empty();
  for (int64_t i = 0; i < k % 5; ++i) {
    model::Clip c;
    c.Index = i;
    c.StartMs = i * 1000;
    c.EndMs = i * 1000 + 900;
    c.Status = "pending";
    c.Segments = {s.Script.Segments[0]};
    c.Error = "state " + std::to_string(k);
    s.Clips.push_back(std::move(c));
  }
  s.Workflow.SourceDurationMs = k;
}

// Whether `s` holds state k as ApplyState made it (NeedsRender is computed
// afresh by every read, so it is not compared).
inline bool HoldsState(int64_t k, const model::StateSnapshot& s) {
  model::StateSnapshot want = s;
  ApplyState(k, want);
  json::List<model::Clip> clips = s.Clips;
  for (model::Clip& c : clips) c.NeedsRender = false;
  return want.Script == s.Script && want.Clips == clips &&
         want.Workflow.SourceDurationMs == s.Workflow.SourceDurationMs;
}

// The k of a state's project name, if it is one of ours.
inline std::optional<int64_t> StateOf(const model::ProjectData& p) {
  constexpr std::string_view kPrefix = "crash-";
  if (!p.Name.starts_with(kPrefix)) return std::nullopt;
  int64_t k = 0;
  const char* begin = p.Name.data() + kPrefix.size();
  const char* end = p.Name.data() + p.Name.size();
  auto [ptr, ec] = std::from_chars(begin, end, k);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return k;
}

}  // namespace zelmar::store::crashtest
