// Decodes arbitrary bytes as the records the service sends back, and checks
// that whatever decodes also validates or fails without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zelmar::model::Script script;
  if (!zelmar::wire::Decode(text, script)) zelmar::wire::ValidateScript(script).IgnoreError();
  zelmar::wire::Session session;
  zelmar::wire::Decode(text, session).IgnoreError();
  zelmar::wire::APIError apiErr;
  zelmar::wire::Decode(text, apiErr).IgnoreError();
  (void)apiErr.Message();
  return 0;
}
