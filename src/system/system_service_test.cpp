// Images as data URLs, revealing files, and the system operations.
#include "system/system_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/base64.h"
#include "logging/logger.h"
#include "system/image.h"
#include "system/reveal.h"
#include "testsupport/log_capture.h"

namespace zelmar::system {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, deleted with everything in it when the object goes out of
// scope, also when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the six X characters, so it needs a writable string;
    // path_ copies the result before tmpl is destroyed.
    std::string tmpl = (fs::temp_directory_path() / "zelmar-system-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// code under test sees all of it. Binary mode keeps the bytes as given.
void Write(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes an executable shell script and returns its path, ready to stand in for a program. The
// stream is closed before the return, since Linux refuses to execute a file that is still open for
// writing.
std::string Script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

using testsupport::LogCapture;

// The length is given because the text holds NUL bytes, at which the plain constructor would stop:
// 8 signature bytes, 4 length bytes and the 4 letters IHDR make 16.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST(ImageDataURL, ContentWinsThenExtensionThenPNG) {
  TempDir dir;
  struct ImageCase {
    const char* name;
    std::string content;
    const char* type;
  };
  // The first rows give content and extension that disagree, and the content decides: banner.jpg
  // holding PNG bytes becomes image/png. The later rows hold unknown bytes, so the extension
  // decides in any letter case, as logo.JPEG gives image/jpeg, and a name without one ends at
  // image/png.
  const ImageCase kCases[] = {
      {"banner.jpg", kPNG, "image/png"},
      {"photo.png", "\xff\xd8\xff\xe0 jfif", "image/jpeg"},
      {"x.gif", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"y.png", "GIF89a....", "image/gif"},
      {"z.png", "GIF87a....", "image/gif"},
      {"short.bin", "RIFF\0\0\0\0WEB", "image/png"},  // too short for WebP
      {"logo.bmp", "BM unknown", "image/bmp"},
      {"logo.JPEG", "????", "image/jpeg"},
      {"logo.WebP", "????", "image/webp"},
      {"logo", "????", "image/png"},
  };
  for (const ImageCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Write(dir / c.name, c.content);
    Result<std::string> url = ImageDataURL((dir / c.name).string(), kPreviewSizeLimit);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, std::string("data:") + c.type + ";base64," + Base64Encode(c.content));
  }
}

TEST(ImageDataURL, Failures) {
  LogCapture logs;
  TempDir dir;
  fs::path big = dir / "big.png";
  {
    // The inner scope closes the stream before the file is measured. Seeking to 21,000,000 and
    // writing one byte gives a size of 21,000,001, just above the limit of 20 * 1024 * 1024 =
    // 20,971,520, without writing the bytes between.
    std::ofstream out(big, std::ios::binary);
    out << kPNG;
    out.seekp(21 * 1000 * 1000);
    out << 'x';
  }
  // ReadImageFile is called here rather than ImageDataURL because it applies the preview limit and
  // logs the failure, which is checked below.
  Result<std::string> tooBig = ReadImageFile(big.string());
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "system: image exceeds the preview size limit");
  EXPECT_NE(logs.Take().find("system: read image failed"), std::string::npos);
  // Without a limit it is read.
  EXPECT_TRUE(ImageDataURL(big.string(), 0));

  std::string missing = (dir / "missing.png").string();
  Result<std::string> none = ReadImageFile(missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("system: stat " + missing + ": "));
  EXPECT_TRUE(Is(none.error(), ErrNotExist()));

  // A folder exists, so the stat succeeds and the failure comes from the read step, as the
  // message's prefix shows.
  Result<std::string> folder = ImageDataURL(dir.path().string(), 0);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Message().starts_with("system: read " + dir.path().string()));
}

// Stand-ins for gdbus and xdg-open that record their arguments.
class RevealTest : public ::testing::Test {
 protected:
  // Each script writes its arguments one per line to a file beside it and exits with the given
  // status. The file exists only once the script has run, so its absence proves that the program
  // was not started.
  RevealOptions Programs(int gdbusExit, int openerExit) {
    return {.GDBus =
                Script(dir_ / "gdbus", "printf '%s\\n' \"$@\" > " + (dir_ / "gdbus.args").string() +
                                           "\nexit " + std::to_string(gdbusExit)),
            .Opener = Script(dir_ / "opener", "printf '%s\\n' \"$@\" > " +
                                                  (dir_ / "opener.args").string() + "\nexit " +
                                                  std::to_string(openerExit))};
  }
  TempDir dir_;
  LogCapture logs_;
};

TEST_F(RevealTest, ShowItemsOverDBus) {
  // The name holds a space, a quote and a "#", each of which must be percent-encoded in the URI.
  fs::path file = dir_ / "my clip's #1.mp4";
  Write(file, "x");
  // An Error is true when it holds a failure, the opposite of a Result, so EXPECT_FALSE means
  // success here.
  EXPECT_FALSE(RevealInFinder(file.string(), Programs(0, 0)));
  std::string uri = FileURI(file.string());
  // The quote must become %27 because the URI is placed between single quotes in the ShowItems
  // argument, where a bare quote would end the string early.
  EXPECT_TRUE(uri.ends_with("/my%20clip%27s%20%231.mp4")) << uri;
  EXPECT_EQ(Read(dir_ / "gdbus.args"),
            "call\n--session\n--timeout\n5\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
            "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n['" +
                uri + "']\n''\n");
  // A successful D-Bus call must end the work; the opener would show the folder a second time.
  EXPECT_FALSE(fs::exists(dir_ / "opener.args"));
  EXPECT_NE(logs_.Take().find("system: reveal"), std::string::npos);
}

TEST_F(RevealTest, FallsBackToOpeningTheFolder) {
  fs::path file = dir_ / "clip.mp4";
  Write(file, "x");
  // gdbus exits with 1 and the opener with 0: the failed call is not reported once the fallback
  // works. The opener gets the folder, not the file.
  EXPECT_FALSE(RevealInFinder(file.string(), Programs(1, 0)));
  EXPECT_EQ(Read(dir_ / "opener.args"), dir_.path().string() + "\n");

  // A missing gdbus counts as a failed call too.
  fs::remove(dir_ / "opener.args");
  RevealOptions noBus = Programs(0, 0);
  noBus.GDBus = (dir_ / "no-gdbus").string();
  EXPECT_FALSE(RevealInFinder(file.string(), noBus));
  EXPECT_EQ(Read(dir_ / "opener.args"), dir_.path().string() + "\n");

  // With both failing, the opener's status 3 must appear in the message, since its failure is the
  // one returned.
  Error both = RevealInFinder(file.string(), Programs(1, 3));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both.Message().starts_with("system: reveal: ")) << both.Message();
  EXPECT_NE(both.Message().find("exit status 3"), std::string::npos);
}

TEST_F(RevealTest, NeedsAnExistingPath) {
  Error empty = RevealInFinder("", Programs(0, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Message(), "system: reveal requires a path");
  // The empty path is refused before anything is logged.
  EXPECT_EQ(logs_.Take(), "");

  // Nothing was written under this name, so the stat fails before either program is started,
  // although both scripts would succeed.
  Error gone = RevealInFinder((dir_ / "gone.mp4").string(), Programs(0, 0));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(Is(gone, ErrNotExist()));
  // No program ran for either.
  EXPECT_FALSE(fs::exists(dir_ / "gdbus.args"));
  EXPECT_FALSE(fs::exists(dir_ / "opener.args"));
}

// A desktop that records what it was asked.
class FakeDesktop : public Desktop {
 public:
  // Keeps a copy of the request for the test to inspect and answers with a fixed path, so a test
  // can see that the answer comes back unchanged.
  Result<std::string> OpenDialog(const DialogRequest& r) override {
    requests.push_back(r);
    return std::string("/chosen");
  }
  // Each button appends its word, so the text shows the order of the calls as well as their
  // number.
  void Minimise() override { calls += "min "; }
  void Maximise() override { calls += "max "; }
  void Close() override { calls += "close "; }
  std::string Platform() const override { return "linux"; }

  std::vector<DialogRequest> requests;
  std::string calls;
};

TEST(SystemService, DialogsAskWithTheirTitlesAndFilters) {
  LogCapture logs;
  FakeDesktop desktop;
  std::optional<std::string> projectFolder;
  // The callback captures the variable by reference, so a value set later is seen by the next
  // OpenProjectFile call. The service keeps a plain pointer to the desktop, which is therefore
  // declared first and outlives it.
  SystemService svc({.desktop = &desktop, .projectFolder = [&] { return projectFolder; }});
  struct DialogCase {
    // The operation is stored and runs only when the loop reaches its row, so building the table
    // opens no dialog.
    std::function<Result<std::string>()> op;
    const char* title;
    bool folders;
    std::vector<std::pair<std::string, std::string>> filters;
    const char* startDir;
    const char* logLine;
  };
  const DialogCase kCases[] = {
      {[&] { return svc.OpenVideoFile(); },
       "Select video",
       false,
       {{"Video", "*.mp4;*.mov;*.mkv;*.webm;*.m4v;*.avi"}},
       "",
       "system: open video dialog"},
      {[&] { return svc.OpenImageFile(); },
       "Select banner image",
       false,
       {{"Image", "*.png;*.jpg;*.jpeg;*.webp"}},
       "",
       "system: open image dialog"},
      {[&] { return svc.OpenProjectFile(); },
       "Open project",
       false,
       {{"Zelmar project (project.json)", "*.json"}},
       "",
       "system: open project dialog"},
      {[&] {
         // Set when this row runs, so the project row before it still sees no folder; the order of
         // the two matters. The value stays set for the rows after it, where SelectFolder must
         // still ask with an empty StartDir.
         projectFolder = "/home/u/Zelmar";
         return svc.OpenProjectFile();
       },
       "Open project",
       false,
       {{"Zelmar project (project.json)", "*.json"}},
       "/home/u/Zelmar",
       "system: open project dialog"},
      {[&] { return svc.SelectFolder(); },
       "Select output folder",
       true,
       {},
       "",
       "system: select folder dialog"},
      {[&] { return svc.SelectProjectFolderDialog("/home/u/P"); },
       "Select project folder",
       true,
       {},
       "/home/u/P",
       "system: select project folder dialog"},
  };
  for (const DialogCase& c : kCases) {
    SCOPED_TRACE(c.title);
    desktop.requests.clear();
    logs.Take();
    Result<std::string> got = c.op();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "/chosen");
    ASSERT_EQ(desktop.requests.size(), 1u);
    const DialogRequest& r = desktop.requests[0];
    EXPECT_EQ(r.Title, c.title);
    EXPECT_EQ(r.Folders, c.folders);
    // In these rows a dialog takes either files or folders, so one flag gives both expectations.
    EXPECT_EQ(r.Files, !c.folders);
    EXPECT_EQ(r.StartDir, c.startDir);
    // ASSERT rather than EXPECT: the loop below indexes r.Filters by the expected count and would
    // run past its end if the list were shorter.
    ASSERT_EQ(r.Filters.size(), c.filters.size());
    for (size_t i = 0; i < c.filters.size(); ++i) {
      EXPECT_EQ(r.Filters[i].DisplayName, c.filters[i].first);
      EXPECT_EQ(r.Filters[i].Pattern, c.filters[i].second);
    }
    EXPECT_NE(logs.Take().find(c.logLine), std::string::npos);
  }
}

TEST(SystemService, DialogsTakeTheTitleTheyAreGiven) {
  FakeDesktop desktop;
  SystemService svc({.desktop = &desktop});
  // Titles with letters outside ASCII must reach the desktop byte for byte, in place of the
  // English defaults.
  const std::pair<std::function<Result<std::string>()>, std::string> kCases[] = {
      {[&] { return svc.OpenVideoFile("Velg video"); }, "Velg video"},
      {[&] { return svc.OpenImageFile("Выберите баннер"); }, "Выберите баннер"},
      {[&] { return svc.OpenProjectFile("Åpne prosjekt"); }, "Åpne prosjekt"},
      {[&] { return svc.SelectFolder("Velg mappe"); }, "Velg mappe"},
      {[&] { return svc.SelectProjectFolderDialog("/home/u", "Папка проектов"); },
       "Папка проектов"},
  };
  for (const auto& [op, title] : kCases) {
    SCOPED_TRACE(title);
    desktop.requests.clear();
    ASSERT_TRUE(op());
    ASSERT_EQ(desktop.requests.size(), 1u);
    EXPECT_EQ(desktop.requests[0].Title, title);
  }
}

TEST(SystemService, ThePickerReplacesTheDesktopDialog) {
  FakeDesktop desktop;
  std::string asked;
  SystemService svc(
      {.desktop = &desktop, .picker = [&](const DialogRequest& r) -> Result<std::string> {
         asked = r.Title;
         // An empty path is still a successful Result: cancelling is an answer, not a failure.
         return std::string();  // cancelled
       }});
  Result<std::string> got = svc.SelectFolder();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_EQ(asked, "Select output folder");
  // Although a desktop is set, it must not be asked once a picker is there.
  EXPECT_TRUE(desktop.requests.empty());
}

TEST(SystemService, PlatformTargetsRootAndWindow) {
  FakeDesktop desktop;
  SystemService svc({.desktop = &desktop, .root = [] { return std::string("/u/out"); }});
  EXPECT_EQ(svc.Platform(), "linux");
  EXPECT_EQ(svc.MediaRoot(), "/u/out");
  svc.Minimise();
  svc.Maximise();
  svc.Close();
  EXPECT_EQ(desktop.calls, "min max close ");

  std::vector<model::TranslateTarget> targets = svc.TranslateTargets();
  // Pins the list's size and its two ends, so adding a target, or changing the first or last one,
  // needs a change here too.
  ASSERT_EQ(targets.size(), 13u);
  EXPECT_EQ(targets.front().Code, "en");
  EXPECT_EQ(targets.front().Name, "English");
  EXPECT_EQ(targets.back().Code, "ar");
  EXPECT_EQ(targets.back().Name, "Arabic");
  for (const auto& t : targets) EXPECT_FALSE(t.Label.empty()) << t.Code;

  // Without a desktop (shutting down, tests): nothing happens, nothing fails.
  SystemService bare({});
  bare.Minimise();
  bare.Maximise();
  bare.Close();
  EXPECT_EQ(bare.MediaRoot(), "");
  EXPECT_EQ(bare.Platform(), "web");
  // With neither picker nor desktop the dialog reports an error, while the buttons above do
  // nothing.
  EXPECT_FALSE(bare.OpenVideoFile());
}

}  // namespace
}  // namespace zelmar::system
