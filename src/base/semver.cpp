/*
 * Parses version text into its parts, writes the parts back and ranks two versions. Parsing cuts
 * the text from the right, build first, then pre-release, and leaves the three-number core for
 * last. The helpers return a bare reason, which ParseSemVer wraps with the whole text. Numeric
 * pre-release identifiers stay strings, and since parsing refuses leading zeros in them, ranking
 * needs no conversion to an integer.
 */
#include "base/semver.h"

#include <algorithm>
#include <charconv>

namespace zelmar {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// True for an empty string too, so the parsing helpers rule out empty input first.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Why `s` is not a numeric identifier, or empty when it is one.
std::string_view numericProblem(std::string_view s) {
  if (s.empty()) return "empty number";
  if (!allDigits(s)) return "non-digit in number";
  if (s.size() > 1 && s[0] == '0') return "leading zero";
  return {};
}

// Splits `s` at dots into identifiers of [0-9A-Za-z-]; `numericRule` also
// forbids leading zeros in all-digit identifiers (pre-release, not build).
Error splitIdentifiers(std::string_view s, bool numericRule, std::vector<std::string>& out) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return Errorf("empty identifier");
    for (char c : id) {
      if (!isIdentChar(c)) return Errorf("invalid character %q in identifier", std::string(1, c));
    }
    if (numericRule && allDigits(id) && id.size() > 1 && id[0] == '0') {
      return Errorf("leading zero in numeric identifier %q", id);
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return {};
    // After a trailing dot, start equals s.size(), which substr still accepts; the piece is then
    // empty, so "a." is refused on the next round.
    start = dot + 1;
  }
}

Error parseCore(std::string_view core, SemVer& v) {
  uint64_t* parts[] = {&v.Major, &v.Minor, &v.Patch};
  constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  size_t start = 0;
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) {
      return Errorf("want MAJOR.MINOR.PATCH");
    }
    std::string_view num = core.substr(start, i < 2 ? dot - start : std::string_view::npos);
    if (std::string_view problem = numericProblem(num); !problem.empty()) {
      return Errorf("%s version: %s", kNames[i], problem);
    }
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    // numericProblem has already ensured digits throughout, so what lands here is a value too
    // large for uint64_t.
    if (ec != std::errc() || ptr != num.data() + num.size()) {
      return Errorf("%s version out of range", kNames[i]);
    }
    // On the last round dot is npos and this wraps to 0, which is harmless because the loop ends.
    start = dot + 1;
  }
  return {};
}

int compareIdentifier(const std::string& a, const std::string& b) {
  bool an = allDigits(a);
  bool bn = allDigits(b);
  if (an != bn) return an ? -1 : 1;
  // Numeric identifiers carry no leading zeros, so the longer is larger and
  // equal lengths compare digit by digit, at any size.
  if (an && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // compare may return any magnitude, while callers pass this result on as -1, 0 or 1.
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compareNumber(uint64_t a, uint64_t b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

void appendJoined(std::string& out, char lead, const std::vector<std::string>& ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    // The lead is written with the first identifier, so an empty list adds nothing, not even the
    // '-' or '+'.
    out += i == 0 ? lead : '.';
    out += ids[i];
  }
}

}  // namespace

std::string SemVer::String() const {
  std::string out =
      std::to_string(Major) + '.' + std::to_string(Minor) + '.' + std::to_string(Patch);
  appendJoined(out, '-', Prerelease);
  appendJoined(out, '+', Build);
  return out;
}

Result<SemVer> ParseSemVer(std::string_view text) {
  SemVer v;
  // The build starts at the first '+'; the pre-release at the first '-'
  // before it (identifiers may themselves contain '-').
  std::string_view rest = text;
  size_t plus = rest.find('+');
  Error err;
  if (plus != std::string_view::npos) {
    err = splitIdentifiers(rest.substr(plus + 1), false, v.Build);
    if (err) return Fail(Errorf("semver: invalid version %q: build: %w", text, err));
    rest = rest.substr(0, plus);
  }
  // With the build already removed, the dash in "1.0.0+b-c" cannot be taken for the start of a
  // pre-release.
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    err = splitIdentifiers(rest.substr(dash + 1), true, v.Prerelease);
    if (err) return Fail(Errorf("semver: invalid version %q: pre-release: %w", text, err));
    rest = rest.substr(0, dash);
  }
  err = parseCore(rest, v);
  if (err) return Fail(Errorf("semver: invalid version %q: %w", text, err));
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (int c = compareNumber(a.Major, b.Major)) return c;
  if (int c = compareNumber(a.Minor, b.Minor)) return c;
  if (int c = compareNumber(a.Patch, b.Patch)) return c;
  // Two releases tie here; otherwise the side without a pre-release is the finished release and
  // ranks higher.
  if (a.Prerelease.empty() || b.Prerelease.empty()) {
    return a.Prerelease.empty() == b.Prerelease.empty() ? 0 : a.Prerelease.empty() ? 1 : -1;
  }
  size_t n = std::min(a.Prerelease.size(), b.Prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compareIdentifier(a.Prerelease[i], b.Prerelease[i])) return c;
  }
  // All shared identifiers tied, so length decides: "alpha" against "alpha.1" compares 1 with 2
  // and gives -1.
  return compareNumber(a.Prerelease.size(), b.Prerelease.size());
}

}  // namespace zelmar
