// The records every package exchanges: project settings, the timed script,
// clips, the workflow state, job event payloads, media and preview
// descriptions and the toolchain status, with their JSON forms.
//
// The JSON member names are a contract with the stored project files and
// with the interface. Every member starts at its zero value (empty, 0,
// false); the defaults the application uses are made by the functions below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zelmar::model {

using json::F;
using json::List;
using json::Omit;

// Text types and the values the application produces.
using Stage = std::string;
inline constexpr std::string_view kStageExtraction = "extraction";
inline constexpr std::string_view kStageSplitting = "splitting";
inline constexpr std::string_view kStageRendering = "rendering";

using ClipStatus = std::string;
inline constexpr std::string_view kClipPending = "pending";
inline constexpr std::string_view kClipRendering = "rendering";
inline constexpr std::string_view kClipDone = "done";
inline constexpr std::string_view kClipFailed = "failed";

using Anchor = std::string;

using ToolchainPhase = std::string;
inline constexpr std::string_view kToolchainChecking = "checking";
inline constexpr std::string_view kToolchainIdle = "idle";
inline constexpr std::string_view kToolchainDownloading = "downloading";
inline constexpr std::string_view kToolchainVerifying = "verifying";
inline constexpr std::string_view kToolchainExtracting = "extracting";
inline constexpr std::string_view kToolchainReady = "ready";
inline constexpr std::string_view kToolchainCancelled = "cancelled";
inline constexpr std::string_view kToolchainError = "error";

// Workflow modes and phases.
inline constexpr std::string_view kModeIdle = "idle";
inline constexpr std::string_view kModeManual = "manual";
inline constexpr std::string_view kModeAutomatic = "automatic";
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseWorking = "working";
inline constexpr std::string_view kPhasePresenting = "presenting";
inline constexpr std::string_view kPhaseCancelled = "cancelled";
inline constexpr std::string_view kPhaseError = "error";

// ---------------------------------------------------------------------------
// Project settings

struct BannerConfig {
  std::string ImagePath;  // absolute path of the banner image, or empty for none
  int64_t WidthPct = 0;   // percent of the canvas width
  double XPct = 0;        // centre, percent of the canvas
  double YPct = 0;
  model::Anchor Anchor;  // earlier placement form; empty once loaded
  int64_t MarginPx = 0;  // earlier placement form; 0 once loaded

  bool operator==(const BannerConfig&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("imagePath", &BannerConfig::ImagePath),
                      F("widthPct", &BannerConfig::WidthPct),
                      F("xPct", &BannerConfig::XPct),
                      F("yPct", &BannerConfig::YPct),
                      F("anchor", &BannerConfig::Anchor, Omit::kEmpty),
                      F("marginPx", &BannerConfig::MarginPx, Omit::kEmpty)};
  }
};

// The subtitle font size, in pixels of the output canvas: the size a new
// project starts with (and a size of 0 stands for), and the range a project
// may set.
inline constexpr int64_t kDefaultFontSizePx = 48;
inline constexpr int64_t kMinFontSizePx = 8;
inline constexpr int64_t kMaxFontSizePx = 200;

struct SubtitleStyle {
  std::string FontFamily;
  int64_t FontSizePx = 0;  // pixels of the output canvas; 0 for the default
  std::string ColorHex;    // "#RRGGBB"
  std::string OutlineHex;  // "#RRGGBB"
  double XPct = 0;         // centre of the subtitle block, percent of the canvas
  double YPct = 0;
  model::Anchor Anchor;
  int64_t MarginPx = 0;

  bool operator==(const SubtitleStyle&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("fontFamily", &SubtitleStyle::FontFamily),
                      F("fontSizePx", &SubtitleStyle::FontSizePx),
                      F("colorHex", &SubtitleStyle::ColorHex),
                      F("outlineHex", &SubtitleStyle::OutlineHex),
                      F("xPct", &SubtitleStyle::XPct),
                      F("yPct", &SubtitleStyle::YPct),
                      F("anchor", &SubtitleStyle::Anchor, Omit::kEmpty),
                      F("marginPx", &SubtitleStyle::MarginPx, Omit::kEmpty)};
  }
};

struct Aspect {
  int64_t Width = 0;
  int64_t Height = 0;

  bool operator==(const Aspect&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("width", &Aspect::Width), F("height", &Aspect::Height)};
  }
};

// Where the subtitle block sits on one extra canvas, in percent of it.
struct SubtitlePlacement {
  double XPct = 0;
  double YPct = 0;

  bool operator==(const SubtitlePlacement&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("xPct", &SubtitlePlacement::XPct), F("yPct", &SubtitlePlacement::YPct)};
  }
};

// Where the banner sits on one extra canvas and how wide it is, in percent
// of it.
struct BannerPlacement {
  double XPct = 0;
  double YPct = 0;
  int64_t WidthPct = 0;

  bool operator==(const BannerPlacement&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("xPct", &BannerPlacement::XPct), F("yPct", &BannerPlacement::YPct),
                      F("widthPct", &BannerPlacement::WidthPct)};
  }
};

// A canvas the clips are rendered on besides the main one. Unset placements
// are the main canvas's percentages; everything else of the style and the
// banner is shared by all canvases.
struct ExtraCanvas {
  int64_t Width = 0;  // aspect ratio terms, as Aspect
  int64_t Height = 0;
  std::optional<SubtitlePlacement> Subtitle;
  std::optional<BannerPlacement> Banner;

  bool operator==(const ExtraCanvas&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("width", &ExtraCanvas::Width), F("height", &ExtraCanvas::Height),
                      F("subtitle", &ExtraCanvas::Subtitle, Omit::kEmpty),
                      F("banner", &ExtraCanvas::Banner, Omit::kEmpty)};
  }
};

struct ProjectData {
  std::string Name;
  double TargetTimeSec = 0;  // target clip length in seconds
  std::string TranslateTo;   // translation target code, or empty
  std::string VideoPath;     // absolute path of the source video, or empty
  std::string OutputDir;     // absolute path of the project folder
  BannerConfig Banner;
  SubtitleStyle Subtitle;
  model::Aspect Aspect;
  // Further canvases, in the order their files are listed; left out of the
  // JSON form while empty, so that projects without them keep their stored
  // form and identities.
  List<ExtraCanvas> ExtraAspects;
  // An automatic run waits after extraction and after splitting until the
  // user continues, instead of going on by itself. Left out of the JSON
  // form while off, so that projects without it keep their stored form.
  bool ReviewBeforeBurnIn = false;

  bool operator==(const ProjectData&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("name", &ProjectData::Name),
                      F("targetTimeSec", &ProjectData::TargetTimeSec),
                      F("translateTo", &ProjectData::TranslateTo),
                      F("videoPath", &ProjectData::VideoPath),
                      F("outputDir", &ProjectData::OutputDir),
                      F("banner", &ProjectData::Banner),
                      F("subtitle", &ProjectData::Subtitle),
                      F("aspect", &ProjectData::Aspect),
                      F("extraAspects", &ProjectData::ExtraAspects, Omit::kEmpty),
                      F("reviewBeforeBurnIn", &ProjectData::ReviewBeforeBurnIn, Omit::kEmpty)};
  }
};

// The project record of a blank project in `outputDir`.
ProjectData DefaultProjectData(std::string outputDir);

// The target length in milliseconds, rounded half away from zero.
int64_t TargetTimeMs(const ProjectData& p);

// The aspect of an extra canvas.
inline Aspect AspectOf(const ExtraCanvas& c) {
  return {c.Width, c.Height};
}

// The folder of a canvas's files inside "rendered": "<width>x<height>".
std::string CanvasFolderName(const Aspect& a);

// The project as rendered on `canvas`: its aspect, and its placements where
// the canvas sets its own. No extra canvases of its own.
ProjectData ProjectOnCanvas(const ProjectData& p, const ExtraCanvas& canvas);

// Converts the earlier anchor placement of the banner and of the subtitle
// style into percents and clears the earlier fields. Does nothing for null.
void MigratePlacement(ProjectData* p);

// ---------------------------------------------------------------------------
// Script

// One recognised word of a cue and when it is spoken, in source milliseconds.
struct TimedWord {
  std::string Text;
  int64_t StartMs = 0;
  int64_t EndMs = 0;

  bool operator==(const TimedWord&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("text", &TimedWord::Text), F("startMs", &TimedWord::StartMs),
                      F("endMs", &TimedWord::EndMs)};
  }
};

struct SubtitleSegment {
  std::string ID;  // stable identity; assigned by the store when empty
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Text;
  // The words of Text with their times, as the transcription heard them;
  // a cue whose text changes loses them. Left out of the JSON form while
  // empty, so that cues without them keep their stored form, digests and
  // identities.
  List<TimedWord> Words = {};

  bool operator==(const SubtitleSegment&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &SubtitleSegment::ID), F("startMs", &SubtitleSegment::StartMs),
                      F("endMs", &SubtitleSegment::EndMs), F("text", &SubtitleSegment::Text),
                      F("words", &SubtitleSegment::Words, Omit::kEmpty)};
  }
};

// EndMs - StartMs; negative for a reversed range.
inline int64_t DurationMs(const SubtitleSegment& s) {
  return s.EndMs - s.StartMs;
}

// Puts the cue's words inside its range instead of refusing them: each
// word's times are clamped into [StartMs, EndMs], a word that ends before
// it starts ends where it starts, a start before the previous word's start
// moves up to it, texts lose their outer white space and blank words go.
// The words left still spell what they spelled. A reversed cue loses its
// words.
void FitWords(SubtitleSegment& s);

struct ScriptWarning {
  std::string Code;
  std::string Reason;
  std::string TargetLanguage;
  int64_t StartIndex = 0;  // affected segments, positions in Segments, end exclusive
  int64_t EndIndex = 0;
  int64_t Attempts = 0;

  bool operator==(const ScriptWarning&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("code", &ScriptWarning::Code),
                      F("reason", &ScriptWarning::Reason),
                      F("targetLanguage", &ScriptWarning::TargetLanguage),
                      F("startIndex", &ScriptWarning::StartIndex),
                      F("endIndex", &ScriptWarning::EndIndex),
                      F("attempts", &ScriptWarning::Attempts)};
  }
};

// Whether the warning is well formed for a script of `segmentCount` segments.
bool Valid(const ScriptWarning& w, int64_t segmentCount);

struct Script {
  List<SubtitleSegment> Segments;
  std::string Language;
  bool Cleaned = false;
  List<ScriptWarning> Warnings;

  bool operator==(const Script&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("segments", &Script::Segments), F("language", &Script::Language),
                      F("cleaned", &Script::Cleaned),
                      F("warnings", &Script::Warnings, Omit::kEmpty)};
  }
};

// ---------------------------------------------------------------------------
// Clips

// One clip's file on one extra canvas; the main canvas's file is the clip's
// own OutputPath.
struct ClipCanvas {
  int64_t Width = 0;  // the extra canvas's aspect
  int64_t Height = 0;
  std::string OutputPath;  // empty until the first render on this canvas
  // Raised by one with each successful render on this canvas. It starts at
  // the workflow's revision when the canvas joins the clip, so that a canvas
  // added again never repeats a version an older file of its path had.
  uint64_t OutputVersion = 0;
  std::string RenderedFingerprint;  // render identity of the last successful render
  bool NeedsRender = false;         // computed afresh, as the clip's

  bool operator==(const ClipCanvas&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("width", &ClipCanvas::Width),
                      F("height", &ClipCanvas::Height),
                      F("outputPath", &ClipCanvas::OutputPath),
                      F("outputVersion", &ClipCanvas::OutputVersion),
                      F("renderedFingerprint", &ClipCanvas::RenderedFingerprint),
                      F("needsRender", &ClipCanvas::NeedsRender)};
  }
};

struct Clip {
  uint64_t OutputVersion = 0;       // successful renders so far
  std::string RenderedFingerprint;  // render identity of the last successful render
  bool NeedsRender = false;         // computed afresh for every snapshot and event
  int64_t Index = 0;                // the clip's number; the key of every clip operation
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  List<SubtitleSegment> Segments;
  std::string OutputPath;
  ClipStatus Status;
  std::string Error;
  // One per extra canvas of the project, in its order; left out while empty.
  List<ClipCanvas> Canvases;
  // Whether the main canvas alone needs a render (NeedsRender covers every
  // canvas). Computed with NeedsRender for a clip with extra canvases, never
  // stored; left out otherwise, where NeedsRender says it.
  std::optional<bool> MainNeedsRender;

  bool operator==(const Clip&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("outputVersion", &Clip::OutputVersion),
                      F("renderedFingerprint", &Clip::RenderedFingerprint),
                      F("needsRender", &Clip::NeedsRender),
                      F("index", &Clip::Index),
                      F("startMs", &Clip::StartMs),
                      F("endMs", &Clip::EndMs),
                      F("segments", &Clip::Segments),
                      F("outputPath", &Clip::OutputPath),
                      F("status", &Clip::Status),
                      F("error", &Clip::Error),
                      F("canvases", &Clip::Canvases, Omit::kEmpty),
                      F("mainNeedsRender", &Clip::MainNeedsRender, Omit::kEmpty)};
  }
};

// Which canvases of a clip a render makes: the main one when `Main`, and
// the extra canvases at the positions `Extras` of the clip's Canvases.
struct CanvasChoice {
  bool Main = true;
  std::vector<size_t> Extras;

  bool operator==(const CanvasChoice&) const = default;
};

// Every canvas of `clip`.
CanvasChoice AllCanvases(const Clip& clip);

inline int64_t DurationMs(const Clip& c) {
  return c.EndMs - c.StartMs;
}

struct ClipEdit {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  List<SubtitleSegment> Segments;

  bool operator==(const ClipEdit&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("startMs", &ClipEdit::StartMs), F("endMs", &ClipEdit::EndMs),
                      F("segments", &ClipEdit::Segments)};
  }
};

// ---------------------------------------------------------------------------
// Workflow

struct StageState {
  bool Reached = false;    // started at least once for the current inputs
  bool HasResult = false;  // holds a usable result
  bool Stale = false;      // an input changed after the result was made

  bool operator==(const StageState&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("reached", &StageState::Reached), F("hasResult", &StageState::HasResult),
                      F("stale", &StageState::Stale)};
  }
};

// A project file that a load could not read, kept under another name so
// that the next change does not write over it.
struct SetAsideFile {
  std::string File;    // the file's name in the project folder
  std::string KeptAs;  // the name it was renamed to there
  std::string Error;   // why it could not be read

  bool operator==(const SetAsideFile&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("file", &SetAsideFile::File), F("keptAs", &SetAsideFile::KeptAs),
                      F("error", &SetAsideFile::Error)};
  }
};

struct WorkflowState {
  bool Automatic = false;
  uint64_t Revision = 0;
  std::string RunID;
  std::string JobID;
  std::string Mode;
  std::string Phase;
  model::Stage Stage;
  std::string Error;
  int64_t ClipIndex = 0;  // clip of a single-clip render, otherwise -1
  StageState Extraction;
  StageState Splitting;
  StageState Rendering;
  std::string SourceIdentity;
  std::string ExtractionInput;
  std::string SplitInput;
  int64_t SourceDurationMs = 0;
  std::optional<Script> DraftScript;  // raw transcription while cleanup runs
  // What the last load found, never stored and left out while empty: the
  // source video is not where the project says (its script and clips are
  // kept, SourceIdentity names the file they were made from); the folder
  // the project's files named before it was opened from another folder;
  // the project files it could not read and kept aside.
  bool SourceMissing = false;
  std::string MovedFrom;
  List<SetAsideFile> SetAside;

  bool operator==(const WorkflowState&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("automatic", &WorkflowState::Automatic),
                      F("revision", &WorkflowState::Revision),
                      F("runID", &WorkflowState::RunID),
                      F("jobID", &WorkflowState::JobID),
                      F("mode", &WorkflowState::Mode),
                      F("phase", &WorkflowState::Phase),
                      F("stage", &WorkflowState::Stage),
                      F("error", &WorkflowState::Error),
                      F("clipIndex", &WorkflowState::ClipIndex),
                      F("extraction", &WorkflowState::Extraction),
                      F("splitting", &WorkflowState::Splitting),
                      F("rendering", &WorkflowState::Rendering),
                      F("sourceIdentity", &WorkflowState::SourceIdentity),
                      F("extractionInput", &WorkflowState::ExtractionInput),
                      F("splitInput", &WorkflowState::SplitInput),
                      F("sourceDurationMs", &WorkflowState::SourceDurationMs),
                      F("draftScript", &WorkflowState::DraftScript),
                      F("sourceMissing", &WorkflowState::SourceMissing, Omit::kEmpty),
                      F("movedFrom", &WorkflowState::MovedFrom, Omit::kEmpty),
                      F("setAside", &WorkflowState::SetAside, Omit::kEmpty)};
  }
};

// The workflow when no job has run for the current inputs: idle, idle, ClipIndex -1.
WorkflowState DefaultWorkflowState();

// A workflow whose Mode is empty is handed out as the default form.
WorkflowState NormalizedWorkflow(WorkflowState w);

struct StateSnapshot {
  ProjectData Project;
  bool HasProject = false;
  model::Script Script;
  List<Clip> Clips;
  WorkflowState Workflow;

  bool operator==(const StateSnapshot&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("project", &StateSnapshot::Project),
                      F("hasProject", &StateSnapshot::HasProject),
                      F("script", &StateSnapshot::Script), F("clips", &StateSnapshot::Clips),
                      F("workflow", &StateSnapshot::Workflow)};
  }
};

// The payload of the four state events.
template <class T>
struct StateEvent {
  uint64_t Revision = 0;
  T Data{};

  bool operator==(const StateEvent&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("revision", &StateEvent::Revision), F("data", &StateEvent::Data)};
  }
};

// ---------------------------------------------------------------------------
// Job events

// The fraction done of one clip that renders beside others.
struct ClipFraction {
  int64_t ClipIndex = 0;
  double ClipPct = 0;

  bool operator==(const ClipFraction&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("clipIndex", &ClipFraction::ClipIndex),
                      F("clipPct", &ClipFraction::ClipPct)};
  }
};

// What rendering a list of clips gives back: the list as far as it got, and
// an error only when it stopped because its token ended.
struct RenderAllResult {
  List<Clip> Clips;
  Error Err;
};

// What a render's claim of a clip gives back before the clip is rendered:
// the clip as stored (none when it needs no render any more), the canvases
// to make, and what holds the clip for this render until it is dropped.
struct RenderClaim {
  std::optional<model::Clip> Clip;
  CanvasChoice Choice;
  std::shared_ptr<void> Hold;
};

struct JobProgress {
  std::string JobID;
  std::string RunID;
  double ClipPct = 0;  // fraction of the current clip or step, as reported
  model::Stage Stage;
  double Pct = 0;  // fraction done, clamped to 0..1
  std::string Message;
  int64_t ClipIndex = 0;
  // Every clip rendering at the time of the report, with its own fraction:
  // a report names one clip, and reports the throttle drops would leave the
  // others' progress unseen. Empty (and left out) outside a whole render.
  std::vector<ClipFraction> Clips = {};

  bool operator==(const JobProgress&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("jobID", &JobProgress::JobID),
                      F("runID", &JobProgress::RunID),
                      F("clipPct", &JobProgress::ClipPct),
                      F("stage", &JobProgress::Stage),
                      F("pct", &JobProgress::Pct),
                      F("message", &JobProgress::Message),
                      F("clipIndex", &JobProgress::ClipIndex),
                      F("clips", &JobProgress::Clips, Omit::kEmpty)};
  }
};

struct JobTerminal {
  model::Stage Stage;
  std::string JobID;
  std::string RunID;

  bool operator==(const JobTerminal&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("stage", &JobTerminal::Stage), F("jobID", &JobTerminal::JobID),
                      F("runID", &JobTerminal::RunID)};
  }
};

// ---------------------------------------------------------------------------
// Media, preview and toolchain

struct MediaInfo {
  int64_t DurationMs = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  double Fps = 0;
  bool HasAudio = false;

  bool operator==(const MediaInfo&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("durationMs", &MediaInfo::DurationMs), F("width", &MediaInfo::Width),
                      F("height", &MediaInfo::Height), F("fps", &MediaInfo::Fps),
                      F("hasAudio", &MediaInfo::HasAudio)};
  }
};

struct RenderGeometry {
  int64_t Width = 0;
  int64_t Height = 0;
  SubtitleStyle Subtitle;     // as resolved for rendering
  bool FontFallback = false;  // the requested font was replaced

  bool operator==(const RenderGeometry&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("width", &RenderGeometry::Width), F("height", &RenderGeometry::Height),
                      F("subtitle", &RenderGeometry::Subtitle),
                      F("fontFallback", &RenderGeometry::FontFallback)};
  }
};

struct PreviewFrame {
  std::string DataURL;
  RenderGeometry Geometry;

  bool operator==(const PreviewFrame&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("dataURL", &PreviewFrame::DataURL), F("geometry", &PreviewFrame::Geometry)};
  }
};

struct TranslateTarget {
  std::string Code;   // language code
  std::string Name;   // English name
  std::string Label;  // the language's own name

  bool operator==(const TranslateTarget&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("code", &TranslateTarget::Code), F("name", &TranslateTarget::Name),
                      F("label", &TranslateTarget::Label)};
  }
};

// The fixed list of translation targets, in display order.
std::span<const TranslateTarget> TranslateTargets();

struct ToolchainStatus {
  bool Ready = false;
  std::string FFmpegPath;
  std::string FFprobePath;
  std::string Version;
  std::string Source;
  std::string Reason;

  bool operator==(const ToolchainStatus&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("ready", &ToolchainStatus::Ready),
                      F("ffmpegPath", &ToolchainStatus::FFmpegPath),
                      F("ffprobePath", &ToolchainStatus::FFprobePath),
                      F("version", &ToolchainStatus::Version),
                      F("source", &ToolchainStatus::Source),
                      F("reason", &ToolchainStatus::Reason)};
  }
};

struct ToolchainSnapshot {
  uint64_t Revision = 0;
  std::string InstallID;
  ToolchainPhase Phase;
  double Pct = 0;
  bool Indeterminate = false;
  ToolchainStatus Status;
  std::string Error;

  bool operator==(const ToolchainSnapshot&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("revision", &ToolchainSnapshot::Revision),
                      F("installID", &ToolchainSnapshot::InstallID),
                      F("phase", &ToolchainSnapshot::Phase),
                      F("pct", &ToolchainSnapshot::Pct),
                      F("indeterminate", &ToolchainSnapshot::Indeterminate),
                      F("status", &ToolchainSnapshot::Status),
                      F("error", &ToolchainSnapshot::Error)};
  }
};

}  // namespace zelmar::model
