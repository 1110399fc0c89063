/*
 * Formats a packed colour as one CSS rule in integer arithmetic, with red in the lowest byte and
 * alpha in the highest.
 */
#include <cstdint>
#include <string>

#include "base/error.h"
#include "shell/internal/window.h"

namespace zelmar::shell::internal {

std::string BackgroundCSS(uint32_t background) {
  auto channel = [&](int shift) { return static_cast<int>((background >> shift) & 0xff); };
  // Three decimals of alpha, rounded, from integers alone.
  int milli = (channel(24) * 1000 + 127) / 255;
  // Alpha 128 gives milli 502, printed 0.502.
  return Sprintf("window { background-color: rgba(%d,%d,%d,%d.%03d); }", channel(0), channel(8),
                 channel(16), milli / 1000, milli % 1000);
}

}  // namespace zelmar::shell::internal
