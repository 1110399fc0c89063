// The status of a project as `zelmar-cli status` shows it: the workflow's
// stages and which clips need rendering, as text or as one JSON document.
#pragma once

#include <string>

#include "base/json.h"
#include "model/model.h"

namespace zelmar::cli {

// The state of one stage: "not reached", "stale", "done", or "no result".
std::string StageWord(const model::StageState& s);

// The JSON form (one line): the project folder and name, each stage's
// stored state, the clips with needsRender, and the indices of the clips
// that need rendering.
struct StatusReport {
  std::string Folder;
  std::string Name;
  std::string VideoPath;
  uint64_t Revision = 0;
  model::StageState Extraction;
  model::StageState Splitting;
  model::StageState Rendering;
  json::List<model::Clip> Clips;
  json::List<int64_t> NeedsRender;
  // The source video is not where the project says; its script and clips
  // are kept. Left out while false.
  bool SourceMissing = false;

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("folder", &StatusReport::Folder),
                      F("name", &StatusReport::Name),
                      F("videoPath", &StatusReport::VideoPath),
                      F("revision", &StatusReport::Revision),
                      F("extraction", &StatusReport::Extraction),
                      F("splitting", &StatusReport::Splitting),
                      F("rendering", &StatusReport::Rendering),
                      F("clips", &StatusReport::Clips),
                      F("needsRender", &StatusReport::NeedsRender),
                      F("sourceMissing", &StatusReport::SourceMissing, json::Omit::kEmpty)};
  }
};

// `s` must carry NeedsRender as GetSnapshot computes it.
StatusReport ReportOf(const model::StateSnapshot& s);
std::string StatusText(const StatusReport& r);

// What zelmar-cli says of a project whose source video `path` is missing.
std::string SourceMissingText(const std::string& path);

// Whether clip `c` must be rendered to be current.
bool NeedsWork(const model::Clip& c);

// "1:02.5" for 62,500 ms.
std::string FormatMs(int64_t ms);

}  // namespace zelmar::cli
