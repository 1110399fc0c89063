// The JSON form of a Time: an RFC 3339 text.
#pragma once

#include "base/json.h"
#include "base/time.h"

namespace zelmar::json {

// Times as RFC 3339 texts, with as many fractional digits as needed; the
// zero time is "0001-01-01T00:00:00Z".
template <>
struct Codec<Time> {
  static void Append(std::string& out, const Time& t) { AppendString(out, FormatRFC3339(t)); }
  static Error Read(const boost::json::value& v, Time& out, const ReadOptions& opts, Path& path);
  static bool IsEmpty(const Time& t) { return t.IsZero(); }
};

}  // namespace zelmar::json
