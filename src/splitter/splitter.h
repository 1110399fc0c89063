// Cuts a timed script into consecutive clips close to a target length,
// never through a subtitle segment.
//
// A pure function: no files, no state; safe to call from any thread.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "model/model.h"

namespace zelmar::splitter {

// The clips of `script` for a target length of `targetSeconds`, in time
// order, numbered from 0, each with status "pending". Clips are contiguous:
// a clip starts where the previous one's last segment ends, so a silent gap
// belongs to the following clip. The segments are taken in their stored
// order and are expected to have non-decreasing starts and ends.
//
// Errors: "splitter: target time must be positive" for a target of 0 s or
// less (or one that rounds to 0 ms), checked first; "splitter: script has no
// segments".
Result<json::List<model::Clip>> Split(const model::Script& script, double targetSeconds);

}  // namespace zelmar::splitter
