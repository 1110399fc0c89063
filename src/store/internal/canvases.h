// The extra canvases of a project as the store keeps them: the rules a
// project's list must follow, each clip's list kept in step with it, and the
// render identity of a clip on one of them.
#pragma once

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
// project without extra canvases has none.
void syncCanvases(json::List<model::Clip>& clips, const model::ProjectData& project);

// The project as rendered on each extra canvas, in the project's order.
std::vector<model::ProjectData> canvasProjects(const model::ProjectData& project);

// The position in `project`'s extra canvases of the one with `aspect`, or -1.
int canvasPosition(const model::ProjectData& project, const model::Aspect& aspect);

}  // namespace zelmar::store::internal
