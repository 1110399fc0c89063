#include "media/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/sha256.h"
#include "logging/logger.h"
#include "media/internal/beneath.h"
#include "system/paths.h"

namespace zelmar::media {
namespace {

namespace http = boost::beast::http;
using internal::UniqueFd;

constexpr std::string_view kNotFound = "404 page not found";

// The system's extension table (/etc/mime.types), read once.
const std::map<std::string, std::string>& SystemTypes() {
  // The language initialises a local static under its own lock, so requests racing for the first
  // lookup wait for a single load. If the file cannot be opened, the table stays empty for the
  // life of the process.
  static const std::map<std::string, std::string> types = [] {
    std::map<std::string, std::string> out;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // A line "video/mp4 mp4 m4v" maps both ".mp4" and ".m4v" to video/mp4; a type without
      // extensions adds nothing. When an extension turns up twice, emplace keeps the first type.
      if (!(words >> type)) continue;
      while (words >> ext) out.emplace("." + ext, type);
    }
    return out;
  }();
  return types;
}

http::message_generator Text(const Request& req, http::status status, std::string_view body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  // HEAD leaves the body out, yet the length below is taken from the argument, so it still states
  // what GET would send.
  if (req.method() != http::verb::head) res.body() = std::string(body);
  res.content_length(body.size());
  return res;
}

http::message_generator NotFound(const Request& req) {
  return Text(req, http::status::not_found, kNotFound);
}

// A file path as a URL path: every byte but the unreserved characters and
// "/" percent-encoded, so that "%", "#", "?", blanks and non-ASCII names come
// back unchanged through one decoding.
std::string EscapePath(std::string_view path) {
  // "a b%.png" becomes "a%20b%25.png". The slash stays as it is, so folders remain separate path
  // segments.
  return boost::urls::encode(path, boost::urls::unreserved_chars + '/');
}

// The export-space path below /media/ of an output, before escaping.
std::string OutputName(std::string_view path) {
  // Cleaning before hashing gives two spellings of one path, such as "/a/./x.mp4" and "/a/x.mp4",
  // the same name.
  std::string cleaned = system::CleanPath(path);
  std::string name = "export/" + Sha256Hex(cleaned);
  size_t slash = cleaned.rfind('/');
  size_t dot = cleaned.rfind('.');
  // The dot must come after the last slash. In "/a.b/noext" the dot is at 2 and the slash at 4, so
  // no extension is added.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    name += cleaned.substr(dot);
  }
  return name;
}

// Percent-decoding of a URL path, done once: what MediaURL escaped. A
// malformed escape fails.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A plus sign is copied too: it means a blank only in form data, not in a path.
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent sign. In "abc%41" i is 3 and the size 6, so 5 >= 6
    // lets it through, while "abc%4" fails.
    if (i + 2 >= s.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16);
    // from_chars stops at the first character that is no hex digit, so "%4z" ends one short and is
    // refused.
    if (ec != std::errc() || end != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    // Skips the two digits; the loop's own step passes the percent sign. A decoded "%25" is
    // therefore not looked at again, and "%2541" ends as "%41".
    i += 2;
  }
  return out;
}

// Indexed by tm_wday, where 0 is Sunday.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, where 0 is January. ParseHTTPDate also searches it to get that index back, so
// the order matters in both directions.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// RFC 9110 IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(time_t t) {
  struct tm tm {};
  // The _r form fills the caller's struct instead of a shared one, which matters because requests
  // may run on several threads.
  gmtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(),
           tm.tm_mday, kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return buf;
}

constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// An HTTP date in any of its three forms (RFC 9110 section 5.6.7):
// "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete "Sunday, 06-Nov-94 08:49:37
// GMT" and "Sun Nov  6 08:49:37 1994". Any other text is no date.
std::optional<time_t> ParseHTTPDate(std::string_view s) {
  auto num = [](std::string_view t) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || t.front() == '-') {
      return std::nullopt;
    }
    return v;
  };
  auto named = [](const auto& names, std::string_view t) -> std::optional<int> {
    auto it = std::ranges::find(names, t);
    if (it == names.end()) return std::nullopt;
    return static_cast<int>(it - names.begin());
  };
  std::string_view dayText, monthText, yearText, clock;
  bool twoDigitYear = false;
  if (s.size() == 29 && s.substr(3, 2) == ", " && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s.substr(25) == " GMT" && named(kDays, s.substr(0, 3))) {
    dayText = s.substr(5, 2);
    monthText = s.substr(8, 3);
    yearText = s.substr(12, 4);
    clock = s.substr(17, 8);
  } else if (size_t comma = s.find(", "); comma != std::string_view::npos &&
                                          named(kLongDays, s.substr(0, comma)) &&
                                          s.size() == comma + 24) {
    std::string_view rest = s.substr(comma + 2);
    if (rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT") {
      return std::nullopt;
    }
    dayText = rest.substr(0, 2);
    monthText = rest.substr(3, 3);
    yearText = rest.substr(7, 2);
    twoDigitYear = true;
    clock = rest.substr(10, 8);
  } else if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ' &&
             named(kDays, s.substr(0, 3))) {
    monthText = s.substr(4, 3);
    // The one form whose day may be a blank and one digit.
    dayText = s[8] == ' ' ? s.substr(9, 1) : s.substr(8, 2);
    clock = s.substr(11, 8);
    yearText = s.substr(20, 4);
  } else {
    return std::nullopt;
  }
  auto day = num(dayText), month = named(kMonths, monthText), year = num(yearText);
  auto hour = num(clock.substr(0, 2)), min = num(clock.substr(3, 2)), sec = num(clock.substr(6, 2));
  if (!day || !month || !year || !hour || !min || !sec || clock[2] != ':' || clock[5] != ':' ||
      *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60) {
    return std::nullopt;
  }
  int fullYear = *year;
  if (twoDigitYear) {
    // More than 50 years ahead means the most recent past year of those
    // two digits.
    time_t now = ::time(nullptr);
    struct tm today {};
    gmtime_r(&now, &today);
    int current = today.tm_year + 1900;
    fullYear = current / 100 * 100 + *year;
    if (fullYear > current + 50) fullYear -= 100;
  }
  struct tm tm {};
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = fullYear - 1900;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  return timegm(&tm);
}

// A strong validator of what the file holds: a file written again gets
// another modification time to the nanosecond, and usually another inode.
std::string EntityTag(const struct stat& st) {
  char buf[96];
  snprintf(buf, sizeof buf, "\"%llx-%llx-%llx.%09ld\"", static_cast<unsigned long long>(st.st_ino),
           static_cast<unsigned long long>(st.st_size),
           static_cast<unsigned long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return buf;
}

// Every field line of `field` joined by commas, as one list; empty without
// one.
std::optional<std::string> ListField(const Request& req, http::field field) {
  std::optional<std::string> out;
  for (auto [it, end] = req.equal_range(field); it != end; ++it) {
    if (out) {
      *out += ',';
    } else {
      out.emplace();
    }
    *out += it->value();
  }
  return out;
}

enum class Compare { kStrong, kWeak };

// Whether the entity-tag list `list` ("*" or tags separated by commas) holds
// `tag`. The weak comparison ignores a "W/" prefix; the strong one never
// matches a tag that has one. A malformed list matches nothing.
bool TagListMatches(std::string_view list, std::string_view tag, Compare how) {
  size_t p = 0;
  auto skip = [&] {
    while (p < list.size() && (list[p] == ' ' || list[p] == '\t' || list[p] == ',')) ++p;
  };
  skip();
  if (p < list.size() && list[p] == '*') {
    return list.find_first_not_of(" \t", p + 1) == std::string_view::npos;
  }
  while (skip(), p < list.size()) {
    bool weak = list.substr(p).starts_with("W/");
    if (weak) p += 2;
    if (p >= list.size() || list[p] != '"') return false;
    size_t close = list.find('"', p + 1);
    if (close == std::string_view::npos) return false;
    std::string_view candidate = list.substr(p, close + 1 - p);
    if (candidate == tag && (!weak || how == Compare::kWeak)) return true;
    p = close + 1;
    if (p < list.size() && list[p] != ',' && list[p] != ' ' && list[p] != '\t') return false;
  }
  return false;
}

// A slice of the file. Whatever ParseRange stores here has a length of at least 1 and ends within
// the size it was given.
struct ByteRange {
  uint64_t start;
  uint64_t length;
};

// ServeOpened answers these with 200 and the whole file, 206 and the slice, or 416. ParseRange
// writes its out parameter for kOne only.
enum class RangeResult { kNone, kOne, kUnsatisfiable };

// One "bytes=" range. Several ranges are answered with the whole file, which
// a server may always do.
RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange& out) {
  if (!header.starts_with("bytes=")) return RangeResult::kNone;
  std::string_view set = header.substr(6);
  if (set.find(',') != std::string_view::npos) return RangeResult::kNone;
  while (!set.empty() && set.front() == ' ') set.remove_prefix(1);
  while (!set.empty() && set.back() == ' ') set.remove_suffix(1);
  size_t dash = set.find('-');
  if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
  auto parse = [](std::string_view t, uint64_t& v) {
    if (t.empty()) return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // A number too large for 64 bits fails here like one with trailing characters, so neither is
    // cut down to a wrong offset.
    return ec == std::errc() && end == t.data() + t.size();
  };
  std::string_view first = set.substr(0, dash), last = set.substr(dash + 1);
  uint64_t a = 0, b = 0;
  if (first.empty()) {
    // A suffix: the last b bytes.
    if (!parse(last, b) || b == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // With size 1000, "bytes=-10" gives start 990 and length 10. A suffix longer than the file
    // shrinks to the whole file, which also keeps size - b from wrapping.
    b = std::min(b, size);
    out = {size - b, b};
    return RangeResult::kOne;
  }
  // a >= size also refuses every range of an empty file, so size - 1 below cannot wrap.
  if (!parse(first, a) || a >= size) return RangeResult::kUnsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else {
    if (!parse(last, b) || b < a) return RangeResult::kUnsatisfiable;
    b = std::min(b, size - 1);
  }
  // Both ends are inclusive, hence the + 1: "100-199" has length 100.
  out = {a, b - a + 1};
  return RangeResult::kOne;
}

// Serves an opened regular file the way a static file server does.
serve::HttpAnswer ServeOpened(const Request& req, internal::Opened opened, std::string_view name) {
  const uint64_t size = static_cast<uint64_t>(opened.st.st_size);
  const time_t mtime = opened.st.st_mtim.tv_sec;
  // Like the common servers, a zero time means "unknown": no conditionals.
  const bool haveTime = mtime > 0;
  std::string type = contentTypeFor(name);

  const std::string etag = EntityTag(opened.st);
  // A file is rewritten in place (a clip rendered again after a new split
  // keeps its name and can keep its URL), so a web view that kept an earlier
  // copy asks again each time instead of guessing how long it stays fresh.
  auto validators = [&](auto& res) {
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::etag, etag);
    if (haveTime) res.set(http::field::last_modified, HTTPDate(mtime));
    res.keep_alive(req.keep_alive());
  };
  auto header = [&](auto& res) {
    if (!type.empty()) res.set(http::field::content_type, type);
    res.set(http::field::accept_ranges, "bytes");
    validators(res);
  };

  // The preconditions in the order of RFC 9110 section 13.2.2: the entity
  // tag conditions first, the dates only without them.
  if (auto match = ListField(req, http::field::if_match)) {
    if (!TagListMatches(*match, etag, Compare::kStrong)) {
      return Text(req, http::status::precondition_failed, "precondition failed");
    }
  } else if (auto h = req.find(http::field::if_unmodified_since); haveTime && h != req.end()) {
    if (auto t = ParseHTTPDate(h->value()); t && mtime > *t) {
      return Text(req, http::status::precondition_failed, "precondition failed");
    }
  }
  bool notModified = false;
  if (auto noneMatch = ListField(req, http::field::if_none_match)) {
    notModified = TagListMatches(*noneMatch, etag, Compare::kWeak);
  } else if (auto h = req.find(http::field::if_modified_since); haveTime && h != req.end()) {
    auto t = ParseHTTPDate(h->value());
    notModified = t && mtime <= *t;
  }
  if (notModified) {
    http::response<http::empty_body> res{http::status::not_modified, req.version()};
    validators(res);
    return res;
  }

  ByteRange range{0, size};
  RangeResult rr = RangeResult::kNone;
  if (auto h = req.find(http::field::range); h != req.end()) {
    bool rangeValid = true;
    // If-Range: the range holds only for an unchanged file, told by the
    // strong entity tag or the exact date.
    if (auto ir = req.find(http::field::if_range); ir != req.end()) {
      std::string_view v = ir->value();
      if (v.starts_with('"') || v.starts_with("W/")) {
        rangeValid = !v.starts_with("W/") && v == etag;
      } else {
        auto t = ParseHTTPDate(v);
        rangeValid = haveTime && t && *t == mtime;
      }
    }
    if (rangeValid) rr = ParseRange(h->value(), size, range);
  }
  if (rr == RangeResult::kUnsatisfiable) {
    http::response<http::string_body> res{http::status::range_not_satisfiable, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    res.keep_alive(req.keep_alive());
    std::string body = "invalid range: failed to overlap";
    if (req.method() != http::verb::head) res.body() = body;
    res.content_length(body.size());
    return res;
  }
  const http::status status =
      rr == RangeResult::kOne ? http::status::partial_content : http::status::ok;
  auto contentRange = [&](auto& res) {
    if (rr == RangeResult::kOne) {
      res.set(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                              std::to_string(range.start + range.length - 1) + "/" +
                                              std::to_string(size));
    }
  };
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{status, req.version()};
    header(res);
    contentRange(res);
    res.content_length(range.length);
    return res;
  }
  serve::FileAnswer file;
  file.head = http::response<http::empty_body>{status, req.version()};
  header(file.head);
  contentRange(file.head);
  file.head.content_length(range.length);
  file.fd = serve::SharedFd(opened.fd.release());
  file.offset = range.start;
  file.length = range.length;
  return file;
}

// An export-space output: a regular file itself, never a link to one.
serve::HttpAnswer ServeOutput(const Request& req, const std::string& path,
                              std::string_view urlPath) {
  internal::Opened opened;
  opened.fd =
      UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.fd) {
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
      logging::Warn("media: open failed",
                    {{"path", urlPath}, {"err", Error::FromErrno("open", path, errno)}});
    }
    return NotFound(req);
  }
  if (::fstat(opened.fd.get(), &opened.st) != 0 || !S_ISREG(opened.st.st_mode)) {
    return NotFound(req);
  }
  return ServeOpened(req, std::move(opened), path);
}

}  // namespace

std::string contentTypeFor(std::string_view path) {
  // Consulted before the system table, so these extensions get the same type on every machine.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},  {".webm", "video/webm"},
      {".mkv", "video/x-matroska"}, {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},        {".ass", "text/plain; charset=utf-8"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".png", "image/png"},        {".webp", "image/webp"},
  };
  std::string ext = system::LowerExtension(path);
  if (ext.empty()) return "";
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  const auto& system = SystemTypes();
  auto it = system.find(ext);
  return it == system.end() ? "" : it->second;
}

std::string OutputURL(std::string_view path) {
  // The digest needs no escaping, but the extension is copied from the file name and may hold "%"
  // or "#".
  return "/media/" + EscapePath(OutputName(path));
}

std::string MediaURL(std::string_view root, const std::vector<std::string>& outputs,
                     std::string_view path) {
  std::string cleaned = system::CleanPath(path);
  // Outputs come before the root, so one that lies below the root still gets its export URL, and
  // one elsewhere works without a root.
  for (const std::string& out : outputs) {
    if (!out.empty() && system::CleanPath(out) == cleaned) return OutputURL(out);
  }
  auto blank = [](std::string_view s) {
    return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
  };
  if (blank(root) || blank(path)) return "";
  std::string rel = system::MediaPath(root, path);
  if (!rel.starts_with('/') && !rel.starts_with("..")) return "/media/" + EscapePath(rel);
  logging::Warn("system: media path outside output dir", {{"path", path}});
  return "";
}

serve::HttpAnswer Handler::ServeHTTP(const Request& req) const {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return Text(req, http::status::method_not_allowed, "method not allowed");
  }
  std::string_view target = req.target();
  std::string_view urlPath = target.substr(0, target.find('?'));
  std::optional<std::string> decoded = Unescape(urlPath);
  // A NUL would end the name early at the system call.
  if (!decoded || decoded->find('\0') != std::string::npos) {
    logging::Warn("media: rejected traversal attempt", {{"path", urlPath}});
    return NotFound(req);
  }
  std::string_view rest = *decoded;
  if (rest.starts_with("/media/")) rest.remove_prefix(7);
  if (rest.starts_with('/')) rest.remove_prefix(1);

  if (rest.size() >= 7 && rest.starts_with("export/")) {
    for (const std::string& out : outputs_ ? outputs_() : std::vector<std::string>{}) {
      if (out.empty()) continue;
      if (OutputName(out) == rest) return ServeOutput(req, out, urlPath);
    }
    return NotFound(req);
  }

  std::string root = root_ ? root_() : "";
  if (root.find_first_not_of(" \t\r\n\v\f") == std::string::npos || rest.empty()) {
    return NotFound(req);
  }
  Result<std::string> abs = system::MediaPathToAbs(root, rest);
  if (!abs) {
    logging::Warn("media: rejected traversal attempt", {{"path", urlPath}});
    return NotFound(req);
  }
  // The checked path only chooses the walk below the root; the walk itself
  // decides what may be opened.
  Result<std::string> absRoot = system::AbsPath(root);
  if (!absRoot) return NotFound(req);
  std::string relative;
  if (abs->size() > absRoot->size())
    relative = abs->substr(*absRoot == "/" ? 1 : absRoot->size() + 1);
  auto opened = internal::OpenBeneath(*absRoot, relative);
  if (!opened) {
    switch (opened.error().kind) {
      case internal::OpenFailure::kResolve:
        logging::Warn("media: rejected out-of-root path",
                      {{"path", urlPath}, {"err", opened.error().err}});
        break;
      case internal::OpenFailure::kOpen:
        logging::Warn("media: open failed", {{"path", urlPath}, {"err", opened.error().err}});
        break;
      case internal::OpenFailure::kNotRegular:
        break;
    }
    return NotFound(req);
  }
  return ServeOpened(req, std::move(*opened), relative);
}

}  // namespace zelmar::media
