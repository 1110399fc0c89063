// What a transcription does when the speech service says it is busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zelmar::app {

// By default nothing (the failure is the caller's to tell); with a Limit,
// wait as the service's Retry-After says and send again, for at most Limit
// in all, telling OnWait (on the job's thread) before each wait.
struct BusyWait {
  std::chrono::seconds Limit{0};
  std::function<void(int64_t seconds)> OnWait;
};

}  // namespace zelmar::app
