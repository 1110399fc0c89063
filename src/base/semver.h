// Semantic Versioning 2.0.0 (semver.org): strict parsing and precedence,
// for the application's own version and the releases it is offered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelmar {

struct SemVer {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::vector<std::string> Prerelease;  // dot-separated identifiers after '-'
  std::vector<std::string> Build;       // dot-separated identifiers after '+'

  // The canonical text: "1.2.3", "1.2.3-rc.1+build.5".
  std::string String() const;

  // Equality of every part, build included; precedence is CompareSemVer.
  bool operator==(const SemVer&) const = default;
};

// Exactly the semver.org grammar: MAJOR.MINOR.PATCH of decimal numbers
// without leading zeros that fit in 64 bits, optionally "-" and non-empty
// pre-release identifiers of [0-9A-Za-z-] (numeric ones without leading
// zeros), optionally "+" and non-empty build identifiers. No leading "v",
// no white space, no partial versions.
Result<SemVer> ParseSemVer(std::string_view text);

// -1, 0 or 1 as a ranks below, equal to or above b by semver precedence:
// the numbers first; then a pre-release ranks below its release; then
// pre-release identifiers left to right, numeric ones by value and below
// alphanumeric ones, which compare in ASCII order; a longer list ranks above
// its own prefix. Build identifiers play no part.
int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace zelmar
