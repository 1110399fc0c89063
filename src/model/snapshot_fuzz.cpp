// Fuzz target: decoding a state snapshot from outside bytes must never
// crash, and whatever decodes must encode and decode again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelmar;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  model::StateSnapshot snap;
  if (json::Decode(text, snap)) return 0;
  std::string once = json::Encode(snap);
  model::StateSnapshot again;
  if (json::Decode(once, again) || json::Encode(again) != once) std::abort();
  return 0;
}
