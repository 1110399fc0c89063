/*
 * Checks a project's list of extra canvases, brings the clips' own canvas lists in line with it,
 * and derives one project per extra canvas. The order of ExtraAspects ties the results together:
 * after syncCanvases, entry k of a clip, element k of canvasProjects and a canvasPosition of k
 * refer to the same extra canvas. That pairing lasts until the project's list changes, so
 * syncCanvases has to run again after such a change.
 */
#include "store/internal/canvases.h"

#include <algorithm>

namespace zelmar::store::internal {

Error validateExtraCanvases(const model::ProjectData& project) {
  const auto& extras = project.ExtraAspects;
  for (size_t i = 0; i < extras.size(); ++i) {
    const model::ExtraCanvas& c = extras[i];
    if (c.Width < 1 || c.Height < 1 || c.Width > 100 || c.Height > 100) {
      return Errorf("store: extra canvas %d:%d needs whole numbers from 1 to 100", c.Width,
                    c.Height);
    }
    if (model::AspectOf(c) == project.Aspect) {
      return Errorf("store: extra canvas %d:%d is the main canvas", c.Width, c.Height);
    }
    // Looking back at earlier entries is enough to meet each pair once: with three extras, the
    // third is compared with the first and second.
    for (size_t j = 0; j < i; ++j) {
      if (model::AspectOf(extras[j]) == model::AspectOf(c)) {
        return Errorf("store: extra canvas %d:%d is listed twice", c.Width, c.Height);
      }
    }
  }
  return {};
}

model::ClipCanvas freshCanvas(int64_t width, int64_t height, uint64_t revision) {
  model::ClipCanvas fresh;
  fresh.Width = width;
  fresh.Height = height;
  fresh.OutputVersion = revision;
  return fresh;
}

void syncCanvases(json::List<model::Clip>& clips, const model::ProjectData& project,
                  uint64_t revision) {
  for (model::Clip& clip : clips) {
    clip.MainNeedsRender.reset();  // computed afresh for every snapshot and event
    // Order counts, so the same canvases in another order are rebuilt. The size test comes first
    // because std::equal takes its length from the clip's list and would otherwise read past a
    // shorter project list.
    const bool inStep =
        clip.Canvases.size() == project.ExtraAspects.size() &&
        std::equal(clip.Canvases.begin(), clip.Canvases.end(), project.ExtraAspects.begin(),
                   [](const model::ClipCanvas& have, const model::ExtraCanvas& want) {
                     return have.Width == want.Width && have.Height == want.Height;
                   });
    if (inStep) continue;
    json::List<model::ClipCanvas> rebuilt;
    for (const model::ExtraCanvas& want : project.ExtraAspects) {
      // If a clip has 9:16 and 1:1 and the project wants 1:1 and 4:5, the 1:1 entry is copied, 4:5
      // starts fresh and 9:16 is dropped.
      auto kept = std::find_if(clip.Canvases.begin(), clip.Canvases.end(),
                               [&](const model::ClipCanvas& have) {
                                 return have.Width == want.Width && have.Height == want.Height;
                               });
      if (kept != clip.Canvases.end()) {
        rebuilt.push_back(*kept);
      } else {
        rebuilt.push_back(freshCanvas(want.Width, want.Height, revision));
      }
    }
    clip.Canvases = std::move(rebuilt);
  }
}

std::vector<model::ProjectData> canvasProjects(const model::ProjectData& project) {
  std::vector<model::ProjectData> out;
  out.reserve(project.ExtraAspects.size());
  for (const model::ExtraCanvas& c : project.ExtraAspects) {
    out.push_back(model::ProjectOnCanvas(project, c));
  }
  return out;
}

int canvasPosition(const model::ProjectData& project, const model::Aspect& aspect) {
  for (size_t k = 0; k < project.ExtraAspects.size(); ++k) {
    if (model::AspectOf(project.ExtraAspects[k]) == aspect) return static_cast<int>(k);
  }
  // Callers must test for -1 before using the result as an index.
  return -1;
}

}  // namespace zelmar::store::internal
