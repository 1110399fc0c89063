/*
 * Words the errors for a wrong argument count and for one bad argument, counted from 1.
 */
#include "shell/bridge.h"

namespace zelmar::shell::internal {

Error ArgumentCountError(size_t want, size_t got) {
  return Errorf("shell: want %d arguments, got %d", want, got);
}

Error ArgumentError(size_t index, const Error& cause) {
  return Errorf("shell: argument %d: %w", index, cause);
}

}  // namespace zelmar::shell::internal
