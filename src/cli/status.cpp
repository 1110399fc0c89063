/*
 * Reduces a project snapshot to a StatusReport and writes that report as aligned text. NeedsWork
 * is the one rule for whether a clip is current. ReportOf lists indices by it and StatusText
 * applies it again to each clip's line, so the count and the lines agree.
 */
#include "cli/status.h"

#include "base/error.h"

namespace zelmar::cli {

std::string StageWord(const model::StageState& s) {
  if (!s.Reached && !s.HasResult) return "not reached";
  // Tested before the result, so a stage whose result is out of date reads stale, not done.
  if (s.Stale) return "stale";
  return s.HasResult ? "done" : "no result";
}

bool NeedsWork(const model::Clip& c) {
  // A clip that is not done counts even when NeedsRender is false.
  return c.NeedsRender || c.Status != model::kClipDone;
}

// Cuts to tenths and has no hours: 62,599 ms gives 1:02.5 and 3,723,000 ms gives 62:03.0.
std::string FormatMs(int64_t ms) {
  if (ms < 0) ms = 0;
  return Sprintf("%d:%02d.%d", ms / 60000, (ms / 1000) % 60, (ms % 1000) / 100);
}

std::string SourceMissingText(const std::string& path) {
  return "the source video is missing: " + path +
         "; its script and clips are kept. Put the video back there, or open the project in "
         "Zelmar and locate it";
}

StatusReport ReportOf(const model::StateSnapshot& s) {
  StatusReport r;
  r.Folder = s.Project.OutputDir;
  r.Name = s.Project.Name;
  r.VideoPath = s.Project.VideoPath;
  r.Revision = s.Workflow.Revision;
  r.Extraction = s.Workflow.Extraction;
  r.Splitting = s.Workflow.Splitting;
  r.Rendering = s.Workflow.Rendering;
  r.Clips = s.Clips;
  r.SourceMissing = s.Workflow.SourceMissing;
  r.NeedsRender = json::List<int64_t>::Empty();
  for (const model::Clip& c : s.Clips) {
    if (NeedsWork(c)) r.NeedsRender.push_back(c.Index);
  }
  return r;
}

std::string StatusText(const StatusReport& r) {
  std::string out;
  out += "project     " + r.Name + "\n";
  out += "folder      " + r.Folder + "\n";
  out += "video       " + r.VideoPath + (r.SourceMissing ? "  (missing)" : "") + "\n";
  out += "extraction  " + StageWord(r.Extraction) + "\n";
  out += "splitting   " + StageWord(r.Splitting) + "\n";
  // The difference cannot go below zero for a report from ReportOf, which lists each clip at most
  // once.
  out += Sprintf("rendering   %s, %d of %d clips current\n", StageWord(r.Rendering),
                 r.Clips.size() - r.NeedsRender.size(), r.Clips.size());
  for (const model::Clip& c : r.Clips) {
    std::string state = NeedsWork(c) ? "needs rendering" : "current";
    if (c.Status == model::kClipFailed && !c.Error.empty()) state += " (failed: " + c.Error + ")";
    out +=
        Sprintf("clip %-3d    %s-%s  %s", c.Index, FormatMs(c.StartMs), FormatMs(c.EndMs), state);
    if (!NeedsWork(c)) {
      out += "  " + c.OutputPath;
      for (const model::ClipCanvas& canvas : c.Canvases) out += "  " + canvas.OutputPath;
    }
    out += "\n";
  }
  // Drops the last line feed, so the text can go to a writer such as Output::Line that adds its
  // own.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace zelmar::cli
