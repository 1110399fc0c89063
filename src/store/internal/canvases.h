// The extra canvases of a project as the store keeps them: the rules a
// project's list must follow, each clip's list kept in step with it, and the
// render identity of a clip on one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/model.h"

namespace zelmar::store::internal {

// Errors: "store: extra canvas W:H needs whole numbers from 1 to 100",
// "store: extra canvas W:H is the main canvas", "store: extra canvas W:H is
// listed twice".
Error validateExtraCanvases(const model::ProjectData& project);

// Gives every clip one entry per extra canvas of `project`, in its order,
// keeping the entry of each canvas it already had (by aspect). A clip of a
// project without extra canvases has none. MainNeedsRender, computed
// afresh for every snapshot and event, is cleared.
//
// A new entry's version starts at `revision`, the workflow's revision: the
// canvas may have been there before (removed and added again, or a clip of
// an earlier split), and its media URL must not come back with a version an
// older file of the same path had. Every commit raises the revision by one
// and a canvas's version by at most one, so no earlier version exceeds it.
void syncCanvases(json::List<model::Clip>& clips, const model::ProjectData& project,
                  uint64_t revision);

// A clip's entry for an extra canvas that has no render yet.
model::ClipCanvas freshCanvas(int64_t width, int64_t height, uint64_t revision);

// The project as rendered on each extra canvas, in the project's order.
std::vector<model::ProjectData> canvasProjects(const model::ProjectData& project);

// The position in `project`'s extra canvases of the one with `aspect`, or -1.
int canvasPosition(const model::ProjectData& project, const model::Aspect& aspect);

}  // namespace zelmar::store::internal
