/*
 * Splits, cleans, relates and joins paths as plain text; only AbsPath asks the system for
 * anything, the working folder. PathElements is the base: CleanPath rebuilds a path from its
 * elements, and RelativePath compares the elements of two cleaned paths. MediaPath and
 * MediaPathToAbs use these to go from a local path to one below the media root and back. Symbolic
 * links are not resolved, so "a/../b" becomes "b" even when "a" is a link.
 */
#include "system/paths.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace zelmar::system {
namespace {

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

// The views point into the text behind `path`, which must outlive the result.
std::vector<std::string_view> PathElements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view e =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!e.empty()) out.push_back(e);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

Result<std::string> AbsPath(std::string_view path) {
  if (path.starts_with('/')) return CleanPath(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return Fail(Error::FromErrno("getwd", "", errno));
  return CleanPath(std::string(buf) + "/" + std::string(path));
}

const Error& ErrMediaPathEscapes() {
  static const Error err = Error::New("system: media path escapes the media root");
  return err;
}

std::string LowerExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  // The parameter is unsigned because tolower is undefined for negative char values, which bytes
  // above 127 can be.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::string CleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  for (std::string_view e : PathElements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // Only elements after the kept ".." can be undone. In "a/../.." the first ".." removes "a";
      // the second finds nothing left and is kept, giving "..". A rooted path keeps none, so
      // "/../a" gives "/a".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
        ++dotdots;
      }
      continue;
    }
    out.push_back(e);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

Result<std::string> RelativePath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base);
  std::string t = CleanPath(target);
  if (b == t) return std::string(".");
  // Left as an element, "." would count as a folder to leave: "a" relative to "." would give
  // "../a" instead of "a".
  if (b == ".") b.clear();
  if (b.starts_with('/') != t.starts_with('/')) {
    return Fail(Error::New("system: cannot make " + t + " relative to " + b));
  }
  std::vector<std::string_view> be = PathElements(b);
  std::vector<std::string_view> te = PathElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string out;
  // One ".." for each base element past the common part: from "/u/out" to "/u/x" only "u" is
  // shared, so the result is "../x". A ".." in that part of the base fails, because the name of
  // the folder it left is not known.
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return Fail(Error::New("system: cannot make " + t + " relative to " + b));
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? std::string(".") : out;
}

std::string MediaPath(std::string_view root, std::string_view path) {
  if (Blank(path)) return "";
  std::string cleaned = CleanPath(path);
  if (Blank(root)) return cleaned;
  Result<std::string> rel = RelativePath(CleanPath(root), cleaned);
  // The test is for "../" with its slash, so a name such as "..x" directly below the root still
  // counts as inside.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return cleaned;
  return *rel;
}

Result<std::string> MediaPathToAbs(std::string_view root, std::string_view rel) {
  if (Blank(root)) return Fail(ErrMediaPathEscapes());
  Result<std::string> absRoot = AbsPath(root);
  if (!absRoot) return Fail(ErrMediaPathEscapes());
  std::string path(rel);
  // Must run before the checks below, so that "..\x" is split into ".." and "x" and refused.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty() || path.starts_with('/')) return Fail(ErrMediaPathEscapes());
  // Checked before cleaning, which would resolve the ".." away. Even "a/../x", which would stay
  // below the root, is refused.
  for (std::string_view e : PathElements(path)) {
    if (e == "..") return Fail(ErrMediaPathEscapes());
  }
  std::string joined = CleanPath(*absRoot + "/" + path);
  // The closing "/" keeps "/u/outer" from passing as below "/u/out". The root "/" already ends in
  // one; a second would match no cleaned path.
  std::string prefix = *absRoot == "/" ? "/" : *absRoot + "/";
  if (joined != *absRoot && !joined.starts_with(prefix)) return Fail(ErrMediaPathEscapes());
  return joined;
}

}  // namespace zelmar::system
