/*
 * Reads a Time from RFC 3339 text, assigning the target only after parsing succeeds.
 */
#include "base/json_time.h"

namespace zelmar::json {

// The generic Read handles null before calling this, leaving the time unchanged.
Error Codec<Time>::Read(const boost::json::value& v, Time& out, const ReadOptions&, Path& path) {
  if (!v.is_string()) return TypeMismatch(v, "RFC 3339 time", path);
  Result<Time> t = ParseRFC3339(std::string_view(v.get_string()));
  if (!t) return Errorf("json: %s: %w", path.String(), t.error());
  out = *t;
  return {};
}

}  // namespace zelmar::json
