/*
 * Builds, converts and checks the plain records that the header declares. Most functions stand
 * alone and return a new value, while MigratePlacement and FitWords change their argument in
 * place. Warnings are checked against the same language list that is handed out for display, so a
 * language added there is accepted in both places. The only shared data are constant tables.
 */
#include "model/model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace zelmar::model {

ProjectData DefaultProjectData(std::string outputDir) {
  ProjectData p;
  p.TargetTimeSec = 60;
  p.OutputDir = std::move(outputDir);
  p.Banner.WidthPct = 100;
  p.Banner.XPct = 50;
  p.Banner.YPct = 50;
  p.Subtitle.FontFamily = "Inter";
  p.Subtitle.FontSizePx = kDefaultFontSizePx;
  p.Subtitle.ColorHex = "#ffffff";
  p.Subtitle.OutlineHex = "#000000";
  p.Subtitle.XPct = 50;
  p.Subtitle.YPct = 50;
  p.Aspect = {9, 16};
  return p;
}

int64_t TargetTimeMs(const ProjectData& p) {
  double ms = p.TargetTimeSec * 1000;
  // NaN fails both comparisons below and would reach llround, so it is dealt with first.
  if (std::isnan(ms)) return 0;
  // Clamp first: llround of a value outside int64 is undefined.
  constexpr double kLimit = 9.2e18;
  if (ms >= kLimit) return std::numeric_limits<int64_t>::max();
  if (ms <= -kLimit) return std::numeric_limits<int64_t>::min();
  // For example, 0.0625 s is 62.5 ms and gives 63; -0.0625 s gives -63.
  return std::llround(ms);  // halves away from zero
}

// The terms are not reduced: 9x16 and 18x32 are one shape but get two folders.
std::string CanvasFolderName(const Aspect& a) {
  return std::to_string(a.Width) + "x" + std::to_string(a.Height);
}

ProjectData ProjectOnCanvas(const ProjectData& p, const ExtraCanvas& canvas) {
  ProjectData out = p;
  out.Aspect = AspectOf(canvas);
  // Cleared so that the result describes a single canvas and does not carry the list it came from.
  out.ExtraAspects = List<ExtraCanvas>();
  if (canvas.Subtitle) {
    out.Subtitle.XPct = canvas.Subtitle->XPct;
    out.Subtitle.YPct = canvas.Subtitle->YPct;
  }
  if (canvas.Banner) {
    out.Banner.XPct = canvas.Banner->XPct;
    out.Banner.YPct = canvas.Banner->YPct;
    out.Banner.WidthPct = canvas.Banner->WidthPct;
  }
  return out;
}

CanvasChoice AllCanvases(const Clip& clip) {
  CanvasChoice all;
  // Stores positions in Canvases, not clip numbers; Main is already true by default.
  for (size_t k = 0; k < clip.Canvases.size(); ++k) all.Extras.push_back(k);
  return all;
}

namespace {

struct AnchorPlacement {
  std::string_view anchor;
  double x;
  double y;
};

constexpr AnchorPlacement kAnchors[] = {
    {"top", 50, 10},      {"bottom", 50, 90},    {"left", 10, 50},        {"right", 90, 50},
    {"top-left", 10, 10}, {"top-right", 90, 10}, {"bottom-left", 10, 90}, {"bottom-right", 90, 90},
};

// Both percents at 0 mean that no placement was set. The anchor then decides, "top-left" giving
// 10, 10, and an empty or unknown one gives the centre. No result is 0, 0, so a second run changes
// nothing.
template <class Placement>
void migrate(Placement& p) {
  if (p.XPct == 0 && p.YPct == 0) {
    p.XPct = 50;
    p.YPct = 50;
    for (const AnchorPlacement& a : kAnchors) {
      if (p.Anchor == a.anchor) {
        p.XPct = a.x;
        p.YPct = a.y;
        break;
      }
    }
  }
  // Cleared even when the percents were already set; the margin is dropped without affecting them.
  p.Anchor.clear();
  p.MarginPx = 0;
}

constexpr std::string_view kWarningReasons[] = {
    "provider_failure",   "language_rejected",   "attempts_exhausted",
    "verifier_malformed", "malformed_candidate",
};

}  // namespace

void MigratePlacement(ProjectData* p) {
  if (!p) return;
  migrate(p->Banner);
  migrate(p->Subtitle);
}

void FitWords(SubtitleSegment& s) {
  if (s.Words.empty()) return;
  // std::clamp needs its lower bound not above its upper one, which a reversed cue would break.
  if (s.EndMs < s.StartMs) {
    s.Words = List<TimedWord>();
    return;
  }
  List<TimedWord> fitted = List<TimedWord>::Empty();
  fitted.reserve(s.Words.size());
  int64_t floor = s.StartMs;
  // In a cue of 1000 to 2000, words at 900-1200, 1100-1050 and 1050-2500 become 1000-1200,
  // 1100-1100 and 1100-2000.
  for (TimedWord& w : s.Words) {
    std::string_view text = TrimSpace(w.Text);
    if (text.empty()) continue;
    const int64_t start = std::clamp(w.StartMs, floor, s.EndMs);
    const int64_t end = std::clamp(w.EndMs, start, s.EndMs);
    fitted.push_back({std::string(text), start, end});
    // The floor is the word's start, not its end, so starts never go back but neighbouring words
    // may overlap. It stays inside the cue, which keeps the next clamp valid.
    floor = start;
  }
  s.Words = std::move(fitted);
}

bool Valid(const ScriptWarning& w, int64_t segmentCount) {
  if (w.Code != "translation_fallback") return false;
  bool reasonKnown = false;
  for (std::string_view r : kWarningReasons) reasonKnown = reasonKnown || w.Reason == r;
  if (!reasonKnown) return false;
  bool targetKnown = false;
  for (const TranslateTarget& t : TranslateTargets()) {
    targetKnown = targetKnown || (!w.TargetLanguage.empty() && w.TargetLanguage == t.Code);
  }
  if (!targetKnown) return false;
  // The end is exclusive and the range must not be empty: with 10 segments, 0 to 10 passes and 3
  // to 3 fails. A script without segments accepts no warning.
  if (!(0 <= w.StartIndex && w.StartIndex < w.EndIndex && w.EndIndex <= segmentCount)) return false;
  return 1 <= w.Attempts && w.Attempts <= 4;
}

std::span<const TranslateTarget> TranslateTargets() {
  // Static, so the returned span stays valid after the call. The size must follow the list: too
  // small does not compile, too large leaves blank entries at the end.
  static const std::array<TranslateTarget, 13> kTargets = {{
      {"en", "English", "English"},
      {"ru", "Russian", "Русский"},
      {"nb", "Norwegian", "Norsk"},
      {"de", "German", "Deutsch"},
      {"fr", "French", "Français"},
      {"es", "Spanish", "Español"},
      {"it", "Italian", "Italiano"},
      {"pt", "Portuguese", "Português"},
      {"pl", "Polish", "Polski"},
      {"tr", "Turkish", "Türkçe"},
      {"zh", "Chinese", "中文"},
      {"ja", "Japanese", "日本語"},
      {"ar", "Arabic", "العربية"},
  }};
  return kTargets;
}

WorkflowState DefaultWorkflowState() {
  WorkflowState w;
  w.Mode = kModeIdle;
  w.Phase = kPhaseIdle;
  // Set by hand because the member starts at 0, which would read as a clip's number.
  w.ClipIndex = -1;
  return w;
}

WorkflowState NormalizedWorkflow(WorkflowState w) {
  // Only Mode is looked at; when it is empty, all other fields are dropped too, Revision included.
  if (w.Mode.empty()) return DefaultWorkflowState();
  return w;
}

}  // namespace zelmar::model
