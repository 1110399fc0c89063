// The media handler over a real folder, requests sent over a raw socket.
#include "media/handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/sha256.h"
#include "logging/logger.h"
#include "media/testing/server.h"
#include "testsupport/log_capture.h"

namespace zelmar::media {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::Send;

// The same instant twice: as seconds for the file system and as the HTTP date the handler must
// print for it. Whole seconds matter because an HTTP date carries no fraction.
constexpr time_t kMtime = 1700000000;
constexpr std::string_view kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// Byte i is 'a' + i % 26, so a range served from a shifted offset shows unless the shift is a
// multiple of 26. The slice from offset 100 starts with 'w', since 100 % 26 is 22.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Every file gets the same modification time, which makes Last-Modified and the date conditions
// predictable. It also means that two files of equal size differ in their entity tags by inode
// alone.
void Write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement. The time has to be set after
  // that, since a later flush would move it again.
  std::ofstream(p, std::ios::binary) << content;
  timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

using testsupport::LogCapture;

// root/ is the output folder; outside/ lies next to it.
class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template must be a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "zelmar-media-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    Write(root_ / "rendered/clip_000.mp4", clip_);
    Write(root_ / "sub/inner.txt", "inner");
    Write(root_ / "notes.ass", "[Script Info]");
    Write(outside_ / "secret.txt", "SECRET");
    Write(outside_ / "out/clip_9.mp4", "exported");
    // A relative link target is resolved from the folder that holds the link, not from the working
    // directory. The links cover relative and absolute targets, each once staying inside the root
    // and once leaving it.
    fs::create_symlink("rendered/clip_000.mp4", root_ / "link_inside");
    fs::create_symlink(root_ / "sub/inner.txt", root_ / "link_abs_inside");
    // Climbs with ".." but ends inside the root, so it must be served: a ".." within a link is no
    // reason for refusal, only leaving the root is.
    fs::create_symlink("../sub/inner.txt", root_ / "rendered/up_inside");
    fs::create_symlink(outside_ / "secret.txt", root_ / "link_outside");
    fs::create_symlink("../outside/secret.txt", root_ / "link_outside_rel");
    fs::create_symlink(outside_, root_ / "dirlink_outside");
    // The two links name each other, so resolving either never reaches a file. The first one
    // dangles until the second exists.
    fs::create_symlink("loop_b", root_ / "loop_a");
    fs::create_symlink("loop_a", root_ / "loop_b");
    // An output that is itself a link. ServeOutput opens with O_NOFOLLOW, so its URL matches a
    // current output and is still answered with 404.
    fs::create_symlink(outside_ / "secret.txt", outside_ / "out/linked.mp4");
    // A FIFO is neither a file nor a folder, and a plain blocking open for reading would wait for
    // a writer. The path table expects a quiet 404 for it.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    // The order counts: exportURL(0) is the regular file and exportURL(1) the link.
    outputs_ = {(outside_ / "out/clip_9.mp4").string(), (outside_ / "out/linked.mp4").string()};
  }
  // remove_all deletes links themselves and does not follow them, so the links and the loop in the
  // root do no harm here.
  void TearDown() override { fs::remove_all(base_); }

  // Takes mu_ itself, so a caller must not hold it: std::mutex cannot be locked twice by one
  // thread.
  std::string exportURL(size_t i) {
    std::lock_guard lock(mu_);
    return OutputURL(outputs_[i]);
  }

  fs::path base_, root_, outside_;
  // Exactly 1000 bytes; the range cases below spell out this size, as in "bytes 990-999/1000".
  std::string clip_ = Pattern(1000);
  std::mutex mu_;
  std::string rootText_;              // guarded by mu_; empty uses root_
  bool noRoot_ = false;               // guarded by mu_
  std::vector<std::string> outputs_;  // guarded by mu_
  // The callbacks read the fixture on each request, so a test can change the root or the outputs
  // between two requests without a new handler. Building the handler before SetUp has filled root_
  // is fine for the same reason.
  Handler handler_{[this] {
                     std::lock_guard lock(mu_);
                     // An empty root stands for no open project: the root space then answers 404,
                     // while the export space, which is looked up first, goes on working.
                     return noRoot_ ? std::string() : root_.string();
                   },
                   [this] {
                     // Returns a copy made under the lock, so the handler can walk the list after
                     // the lock is released.
                     std::lock_guard lock(mu_);
                     return outputs_;
                   }};
  LogCapture logs_;
  // Declared last, so it is built after and destroyed before the handler, the mutex and the lists
  // that the callbacks use.
  testing::Server server_{handler_};
};

// Which warning a request must leave. kTraversal is logged before anything is opened: a bad
// escape, a NUL, or a path that MediaPathToAbs refuses. kOutOfRoot comes from the walk below the
// root when a name does not resolve, which includes a file that is merely missing.
enum class Warning { kNone, kTraversal, kOutOfRoot };

struct PathCase {
  const char* target;
  int status;
  Warning warning;
  // Null in a row with status 200 means the content of clip_.
  const char* body;  // for 200
};

// ServeHTTP strips "/media/" and then at most one more slash, which tells two similar rows apart.
// "/media//etc/passwd" becomes "etc/passwd", a missing name below the root, while
// "/media///etc/passwd" keeps "/etc/passwd" and is refused as a traversal. Likewise "%252e%252e"
// decodes once to the plain name "%2e%2e", and "?t=3" is cut off before decoding.
TEST_F(MediaTest, PathTable) {
  const PathCase kCases[] = {
      {"/media/rendered/clip_000.mp4", 200, Warning::kNone, nullptr},
      {"/media/rendered/clip_000.mp4?t=3", 200, Warning::kNone, nullptr},
      {"/media/sub/inner.txt", 200, Warning::kNone, "inner"},
      {"/media/../outside/secret.txt", 404, Warning::kTraversal, nullptr},
      {"/media/rendered/../../outside/secret.txt", 404, Warning::kTraversal, nullptr},
      {"/media/%2e%2e/outside/secret.txt", 404, Warning::kTraversal, nullptr},
      {"/media/%2E%2E/%2E%2E/etc/passwd", 404, Warning::kTraversal, nullptr},
      {"/media/..%2foutside%2fsecret.txt", 404, Warning::kTraversal, nullptr},
      {"/media/%2F..%2F..%2Foutside%2Fsecret.txt", 404, Warning::kTraversal, nullptr},
      {"/media/..\\outside\\secret.txt", 404, Warning::kTraversal, nullptr},
      {"/media/..%5coutside%5csecret.txt", 404, Warning::kTraversal, nullptr},
      {"/media/rendered%5C..%5C..%5Coutside%5Csecret.txt", 404, Warning::kTraversal, nullptr},
      {"/media///etc/passwd", 404, Warning::kTraversal, nullptr},
      {"/media/rendered/clip_000.mp4%00.txt", 404, Warning::kTraversal, nullptr},
      {"/media/bad%zzescape", 404, Warning::kTraversal, nullptr},
      // Decoded once only: what stays is a name, and there is none such.
      {"/media/%252e%252e/outside/secret.txt", 404, Warning::kOutOfRoot, nullptr},
      // One leading "/" goes; the rest is a path below the root.
      {"/media//etc/passwd", 404, Warning::kOutOfRoot, nullptr},
      {"/media/%2Fetc%2Fpasswd", 404, Warning::kOutOfRoot, nullptr},
      {"/media/missing.mp4", 404, Warning::kOutOfRoot, nullptr},
      {"/media/link_outside", 404, Warning::kOutOfRoot, nullptr},
      {"/media/link_outside_rel", 404, Warning::kOutOfRoot, nullptr},
      {"/media/dirlink_outside/secret.txt", 404, Warning::kOutOfRoot, nullptr},
      {"/media/loop_a", 404, Warning::kOutOfRoot, nullptr},
      {"/media/rendered/clip_000.mp4/x", 404, Warning::kOutOfRoot, nullptr},
      {"/media/link_inside", 200, Warning::kNone, nullptr},
      {"/media/link_abs_inside", 200, Warning::kNone, "inner"},
      {"/media/rendered/up_inside", 200, Warning::kNone, "inner"},
      {"/media/sub", 404, Warning::kNone, nullptr},
      {"/media/fifo", 404, Warning::kNone, nullptr},
      {"/media/", 404, Warning::kNone, nullptr},
      {"/media/export/0000.mp4", 404, Warning::kNone, nullptr},
  };
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.target);
    // Drops what earlier rows logged, so the checks below see this request alone.
    logs_.Take();
    Reply r = Send(server_.Port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    std::string logged = logs_.Take();
    // Both warnings are compared on every row, present or absent, so a request refused at the
    // wrong stage fails even though its answer is the same 404.
    EXPECT_EQ(logged.find("media: rejected traversal attempt") != std::string::npos,
              c.warning == Warning::kTraversal)
        << logged;
    EXPECT_EQ(logged.find("media: rejected out-of-root path") != std::string::npos,
              c.warning == Warning::kOutOfRoot)
        << logged;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body ? c.body : clip_);
    } else {
      EXPECT_EQ(r.body, "404 page not found");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    // No answer names a local path.
    EXPECT_EQ(r.head.find(base_.string()), std::string::npos);
    // This text stands only in outside/secret.txt, so finding it would mean that a link had led
    // out of the root.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
}

// MediaURL must escape exactly what the handler decodes once. "a%20b.png" has to become
// "a%2520b.png"; left as it is, it would decode to "a b.png", which is another file in the list.
TEST_F(MediaTest, MediaURLOfAnyFileNameServesThatFile) {
  // Each file holds its own name, so a URL that reaches a neighbour shows.
  const char* kNames[] = {
      "100%.png",         "a%20b.png",       "a b.png",         "a%2fb.png",   "hash#tag.png",
      "why?.png",         "plus+and&.png",   "%.png",           "%%41.png",    "caf\xc3\xa9.png",
      "\xe7\x89\x87.png", "sub dir/x y.png", "semi;colon=.png", "tilde~-_.png"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    Write(root_ / name, name);
    logs_.Take();
    std::string url = MediaURL(root_.string(), {}, (root_ / name).string());
    ASSERT_TRUE(url.starts_with("/media/")) << url;
    // A raw blank would split the request line, and "#" or "?" would end the path early.
    EXPECT_EQ(url.find_first_of(" #?"), std::string::npos) << url;
    Reply r = Send(server_.Port(), "GET", url);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.body, name) << url;
    EXPECT_EQ(logs_.Take(), "");
  }
  // An output of the export space with such a name, too.
  const std::string output = (outside_ / "out/clip 1.%41#b").string();
  // The extension is taken from the last dot on, here ".%41#b", and so enters the URL beside the
  // digest. It must be escaped to ".%2541%23b" for the decoded name to equal OutputName again.
  Write(output, "odd output");
  {
    // The inner block frees the mutex before the request is sent. The handler's callback locks the
    // same mutex, so holding it while waiting for the reply would deadlock.
    std::lock_guard lock(mu_);
    outputs_.push_back(output);
  }
  // MediaURL works from the list passed here, the handler from outputs_. The output has to be in
  // both for the URL to be made and then served.
  std::string url = MediaURL(root_.string(), {output}, output);
  EXPECT_TRUE(url.starts_with("/media/export/")) << url;
  EXPECT_EQ(Send(server_.Port(), "GET", url).body, "odd output");
}

TEST_F(MediaTest, ServesLikeAStaticFileServer) {
  const std::string clip = "/media/rendered/clip_000.mp4";
  Reply full = Send(server_.Port(), "GET", clip);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.header("Content-Type"), "video/mp4");
  EXPECT_EQ(full.header("Content-Length"), "1000");
  EXPECT_EQ(full.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.header("Last-Modified"), kMtimeText);
  // Kept copies are checked again: a clip rendered anew keeps its name.
  EXPECT_EQ(full.header("Cache-Control"), "no-cache");
  // The tag is built from inode, size and modification time, so it cannot be written down
  // beforehand. The cases below reuse the one the server sent.
  const std::string etag = full.header("ETag");
  EXPECT_TRUE(etag.size() > 2 && etag.starts_with('"') && etag.ends_with('"')) << etag;

  // The headers are raw field lines, each ending in CRLF. An empty contentRange means that the
  // answer has no such field.
  struct RangeCase {
    std::string headers;
    int status;
    std::string contentRange;
    size_t from, length;  // the body's slice of the clip
  };
  const std::string since = std::string(kMtimeText);
  // A last byte past the end is clamped: 900-5000 becomes 900-999, which is 100 bytes. The suffix
  // -10 starts at 1000 - 10 = 990.
  const RangeCase kRanges[] = {
      {"Range: bytes=100-199\r\n", 206, "bytes 100-199/1000", 100, 100},
      {"Range: bytes=990-\r\n", 206, "bytes 990-999/1000", 990, 10},
      {"Range: bytes=-10\r\n", 206, "bytes 990-999/1000", 990, 10},
      {"Range: bytes=900-5000\r\n", 206, "bytes 900-999/1000", 900, 100},
      {"Range: bytes=0-0\r\n", 206, "bytes 0-0/1000", 0, 1},
      {"Range: bytes=0-1,5-6\r\n", 200, "", 0, 1000},  // several ranges: the whole file
      {"Range: items=0-1\r\n", 200, "", 0, 1000},
      // If-Range with the file's own date keeps the range; another drops it.
      {"Range: bytes=10-19\r\nIf-Range: " + since + "\r\n", 206, "bytes 10-19/1000", 10, 10},
      {"Range: bytes=10-19\r\nIf-Range: Wed, 15 Nov 2023 00:00:00 GMT\r\n", 200, "", 0, 1000},
      // With the entity tag: the strong one alone keeps the range.
      {"Range: bytes=10-19\r\nIf-Range: " + etag + "\r\n", 206, "bytes 10-19/1000", 10, 10},
      {"Range: bytes=10-19\r\nIf-Range: W/" + etag + "\r\n", 200, "", 0, 1000},
      {"Range: bytes=10-19\r\nIf-Range: \"x\"\r\n", 200, "", 0, 1000},
  };
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(c.headers);
    Reply r = Send(server_.Port(), "GET", clip, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    EXPECT_EQ(r.body, clip_.substr(c.from, c.length));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
  }
  // Three ranges that select nothing: a start equal to the size, where the last valid offset is
  // 999; an end before the start; and a suffix of zero bytes.
  for (const char* bad :
       {"Range: bytes=1000-\r\n", "Range: bytes=5-2\r\n", "Range: bytes=-0\r\n"}) {
    SCOPED_TRACE(bad);
    Reply r = Send(server_.Port(), "GET", clip, bad);
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.header("Content-Range"), "bytes */1000");
  }

  struct ConditionCase {
    std::string headers;
    int status;
  };
  // The two malformed dates near the middle lie before the file's time, so they would give 412 if
  // they were parsed. The 200 shows that they are ignored: one puts a short day name into the
  // dashed form, the other lacks the second blank before a one-digit day.
  const ConditionCase kConditions[] = {
      {"If-Modified-Since: " + since + "\r\n", 304},
      {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n", 304},
      {"If-Modified-Since: Mon, 13 Nov 2023 00:00:00 GMT\r\n", 200},
      {"If-Modified-Since: not a date\r\n", 200},
      {"If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT\r\n", 412},
      {"If-Unmodified-Since: " + since + "\r\n", 200},
      // The two older date forms.
      {"If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n", 304},
      {"If-Modified-Since: Tue Nov 14 22:13:20 2023\r\n", 304},
      {"If-Unmodified-Since: Monday, 13-Nov-23 00:00:00 GMT\r\n", 412},
      {"If-Unmodified-Since: Wed Nov  1 00:00:00 2023\r\n", 412},
      {"If-Unmodified-Since: Tue, 14-Nov-23 00:00:00 GMT\r\n", 200},  // no date: ignored
      {"If-Unmodified-Since: Wed Nov 1 00:00:00 2023\r\n", 200},
      // Entity tags: If-None-Match compares weakly, If-Match strongly, and
      // each overrides its date counterpart.
      {"If-None-Match: *\r\n", 304},
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: W/" + etag + "\r\n", 304},
      {"If-None-Match: \"x\", " + etag + "\r\n", 304},
      {"If-None-Match: \"x\"\r\nIf-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: \"x\"\r\n", 200},
      {"If-None-Match: \"x\"\r\nIf-Modified-Since: " + since + "\r\n", 200},
      {"If-Match: \"x\"\r\n", 412},
      {"If-Match: W/" + etag + "\r\n", 412},
      {"If-Match: *\r\n", 200},
      {"If-Match: \"x\", " + etag + "\r\n", 200},
      {"If-Match: " + etag + "\r\nIf-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT\r\n", 200},
      {"If-Match: " + etag + "\r\nIf-None-Match: *\r\n", 304},
  };
  for (const ConditionCase& c : kConditions) {
    SCOPED_TRACE(c.headers);
    Reply r = Send(server_.Port(), "GET", clip, c.headers);
    EXPECT_EQ(r.status, c.status);
    // A 304 has no body but repeats the validators, so the client can go on using its copy.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Cache-Control"), "no-cache");
      EXPECT_EQ(r.header("ETag"), etag);
    }
  }
  // The same name written anew is another entity.
  Write(root_ / "rendered/next.mp4", Pattern(1000));
  // Size and time equal those of the old file, so only the inode can change the tag. Writing under
  // another name first keeps both files in existence at once, which guarantees different inodes;
  // writing in place would keep the inode and the tag.
  fs::rename(root_ / "rendered/next.mp4", root_ / "rendered/clip_000.mp4");
  Reply again = Send(server_.Port(), "GET", clip, "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.header("ETag"), etag);

  // HEAD must announce the length that GET would send, with and without a range, but send no
  // bytes.
  Reply head = Send(server_.Port(), "HEAD", clip);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_EQ(head.header("Content-Type"), "video/mp4");
  EXPECT_EQ(head.body, "");  // nothing follows the headers before the server closes
  Reply headRange = Send(server_.Port(), "HEAD", clip, "Range: bytes=0-9\r\n");
  EXPECT_EQ(headRange.status, 206);
  EXPECT_EQ(headRange.header("Content-Length"), "10");
  EXPECT_EQ(headRange.body, "");

  EXPECT_EQ(Send(server_.Port(), "GET", "/media/notes.ass").header("Content-Type"),
            "text/plain; charset=utf-8");
  // The method is checked before the path, so even an existing file gives 405. The zero
  // Content-Length tells the server not to expect a body.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    Reply r = Send(server_.Port(), method, clip, "Content-Length: 0\r\n");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "method not allowed");
  }
}

TEST_F(MediaTest, ExportSpaceServesCurrentOutputsOnly) {
  std::string url = exportURL(0);
  EXPECT_TRUE(url.ends_with(".mp4"));
  Reply r = Send(server_.Port(), "GET", url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "exported");
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  // Without the extension, or another one, it is another name.
  EXPECT_EQ(Send(server_.Port(), "GET", url.substr(0, url.size() - 4)).status, 404);
  // The digest still matches here, but the handler compares the whole name, extension included.
  // Cutting four characters removes ".mp4".
  EXPECT_EQ(Send(server_.Port(), "GET", url.substr(0, url.size() - 4) + ".mov").status, 404);
  // An output that is a link is refused.
  EXPECT_EQ(Send(server_.Port(), "GET", exportURL(1)).status, 404);
  // The export space never falls back to the root: root/export/ is not served.
  Write(root_ / "export/x.mp4", "in root");
  // The file does exist at that place below the root. The "export/" prefix is decided first, and a
  // name that matches no output ends in 404.
  EXPECT_EQ(Send(server_.Port(), "GET", "/media/export/x.mp4").status, 404);
  // Still served without a project root.
  {
    std::lock_guard lock(mu_);
    noRoot_ = true;
  }
  EXPECT_EQ(Send(server_.Port(), "GET", url).status, 200);
  EXPECT_EQ(Send(server_.Port(), "GET", "/media/rendered/clip_000.mp4").status, 404);
  {
    std::lock_guard lock(mu_);
    // Only the list changes and the file stays on disk, so the 404 below shows that membership is
    // asked anew for each request.
    outputs_.clear();
  }
  Reply gone = Send(server_.Port(), "GET", url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found");
}

// A link swapped in for a file, again and again while requests run, never
// leads a request outside the root.
TEST_F(MediaTest, SwappedLinkCannotEscape) {
  fs::path target = root_ / "swap.mp4";
  Write(target, "inside");
  // Both spare names lie in the root itself, so each rename stays on one file system and replaces
  // the target in a single step. A request finds either the file or the link, never a gap.
  fs::path asLink = root_ / ".swap-link";
  fs::path asFile = root_ / ".swap-file";
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) {
      fs::remove(asLink);
      fs::create_symlink(outside_ / "secret.txt", asLink);
      fs::rename(asLink, target);
      // Writes to the spare name and not to the target, which is a link at this moment: writing
      // through it would overwrite secret.txt.
      Write(asFile, "inside");
      fs::rename(asFile, target);
    }
  });
  int served = 0;
  for (int i = 0; i < 300; ++i) {
    Reply r = Send(server_.Port(), "GET", "/media/swap.mp4");
    ASSERT_EQ(r.body.find("SECRET"), std::string::npos);
    // A 404 is a proper answer while the link is in place, so it is not counted as a failure.
    if (r.status == 200) {
      EXPECT_EQ(r.body, "inside");
      ++served;
    }
  }
  // The thread has to end before TearDown removes the folder it works in.
  stop = true;
  swapper.join();
  // Without at least one served request the loop would have proved nothing.
  EXPECT_GT(served, 0);
}

TEST(OutputURL, NamesTheCleanedPathByDigest) {
  struct URLCase {
    const char* path;
    std::string want;
  };
  // The digest is taken over the cleaned path, so "." and doubled slashes do not matter, while the
  // extension keeps its case. In "/a.b/noext" the last dot comes before the last slash and is no
  // extension.
  const URLCase kCases[] = {
      {"/a/out/rendered/clip_000.mp4",
       "/media/export/" + Sha256Hex("/a/out/rendered/clip_000.mp4") + ".mp4"},
      {"/a/out/./rendered//clip_000.mp4",
       "/media/export/" + Sha256Hex("/a/out/rendered/clip_000.mp4") + ".mp4"},
      {"/a/x.MOV", "/media/export/" + Sha256Hex("/a/x.MOV") + ".MOV"},
      {"/a.b/noext", "/media/export/" + Sha256Hex("/a.b/noext")},
  };
  for (const URLCase& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OutputURL(c.path), c.want);
  }
}

TEST(ContentType, ByLowerCasedExtension) {
  struct TypeCase {
    const char* path;
    const char* want;
  };
  // The built-in table is asked before /etc/mime.types, so the known types do not depend on the
  // machine. The last row uses an invented extension for the same reason, and in "dir.mp4/none"
  // the dot belongs to the folder.
  const TypeCase kCases[] = {
      {"a.mp4", "video/mp4"},        {"a.M4V", "video/mp4"},
      {"a.mov", "video/quicktime"},  {"a.webm", "video/webm"},
      {"a.mkv", "video/x-matroska"}, {"a.wav", "audio/wav"},
      {"a.mp3", "audio/mpeg"},       {"a.m4a", "audio/mp4"},
      {"a.aac", "audio/aac"},        {"a.ass", "text/plain; charset=utf-8"},
      {"a.JPG", "image/jpeg"},       {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},        {"a.webp", "image/webp"},
      {"dir.mp4/none", ""},          {"a.zelmar-unknown", ""},
  };
  for (const TypeCase& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(contentTypeFor(c.path), c.want);
  }
}

TEST(MediaURL, ExportRootOrNothing) {
  LogCapture logs;
  const std::vector<std::string> outputs = {"/u/out/rendered/clip_000.mp4", "/elsewhere/c.mp4"};
  struct URLCase {
    const char* root;
    const char* path;
    std::string want;
    bool warns;
  };
  // Outputs are looked up first, so a clip that also lies below the root gets its export URL, and
  // an output gets one even with an empty root. Otherwise a blank root or path gives empty text
  // without a warning; only a path outside the root, or the root itself, warns.
  const URLCase kCases[] = {
      {"/u/out", "/u/out/rendered/clip_000.mp4", OutputURL("/u/out/rendered/clip_000.mp4"), false},
      {"/u/out", "/elsewhere/./c.mp4", OutputURL("/elsewhere/c.mp4"), false},
      {"", "/elsewhere/c.mp4", OutputURL("/elsewhere/c.mp4"), false},
      {"/u/out", "/u/out/audio.wav", "/media/audio.wav", false},
      {"/u/out/", "/u/out/sub/../banner.png", "/media/banner.png", false},
      {"/u/out", "/u/other/x.mp4", "", true},
      {"/u/out", "/u/out", "", true},
      {"/u/out", "rel/x.mp4", "/media/rel/x.mp4", false},
      {"", "/u/out/audio.wav", "", false},
      {"/u/out", "", "", false},
  };
  for (const URLCase& c : kCases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    logs.Take();
    EXPECT_EQ(MediaURL(c.root, outputs, c.path), c.want);
    EXPECT_EQ(logs.Take().find("system: media path outside output dir") != std::string::npos,
              c.warns);
  }
}

}  // namespace
}  // namespace zelmar::media
