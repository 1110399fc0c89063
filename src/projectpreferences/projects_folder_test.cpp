/*
 * Runs the projects folder against real files in a temporary tree and judges it by its snapshots,
 * its preference file and its log lines. The fixture lays out candidate folders, builds folder
 * objects over one shared configuration folder and counts how often the default candidates are
 * looked up, so a test can tell a saved choice from a default. Pickers are replaced by canned
 * answers. Log lines pile up for the length of one test, so the expected counts are totals over
 * every object that test has created.
 */
#include "projectpreferences/projects_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "logging/logger.h"
#include "testsupport/test_folder.h"

namespace zelmar::projectpreferences {
namespace {

using testsupport::TestFolder;
// Records the log lines while it lives.
class LogCapture {
 public:
  // The current logger is copied into previous_ before it is replaced, so the destructor can put
  // it back and later tests do not log into a dead object.
  LogCapture() : previous_(logging::Default()) {
    // The logger keeps a pointer to this object, so the capture must stay at one address until the
    // destructor has restored the previous logger. Each line is copied because a string_view does
    // not own its text.
    logging::SetDefault(
        logging::Logger([this](std::string_view line) { lines_.emplace_back(line); }));
  }
  ~LogCapture() { logging::SetDefault(previous_); }
  // Counts matching lines rather than occurrences: a line holding the text twice still adds one.
  int Count(std::string_view text) const {
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  logging::Logger previous_;
  std::vector<std::string> lines_;
};

// Gives each test a fresh tree with docs, desk and home in it. The log capture is declared first,
// so it is built before the temporary folder and destroyed after it.
class Preferences : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp / "docs");
    std::filesystem::create_directories(tmp / "desk");
    std::filesystem::create_directories(tmp / "home");
  }

  // Check is left unset, so the real folder check runs. The lookup function copies the candidates
  // but increments the fixture's counter through this, so the result must not outlive the fixture.
  // ProjectsFolder holds a mutex and cannot be moved; returning it as a temporary builds it
  // directly in the caller's variable.
  ProjectsFolder Make(Folders folders) {
    Options o;
    o.ConfigDir = tmp / "config";
    o.Folders = [this, folders] {
      ++folderLookups;
      return folders;
    };
    return ProjectsFolder(o);
  }
  ProjectsFolder Make() { return Make({tmp / "docs", tmp / "desk", tmp / "home"}); }

  std::string PrefFile() { return tmp / "config/zelmar/project_preferences.json"; }

  // Ignores the starting folder and gives the same answer on every call. An empty string plays a
  // cancelled dialog, and a failed Result plays a dialog that broke.
  static Picker Choose(Result<std::string> choice) {
    return [choice](const std::string&) { return choice; };
  }

  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  LogCapture log;
  TestFolder tmp;
  int folderLookups = 0;
};

TEST_F(Preferences, DefaultFolders) {
  struct Case {
    std::string_view name;
    Folders folders;  // relative names inside tmp; empty stays empty
    std::string_view wantPath;
    std::string_view wantSource;
    bool wantUsable;
  };
  // In the fifth row documents and desktop both fail and home is unknown, so the snapshot still
  // names "gone" from the desktop: an unknown candidate does not replace the last one that was
  // tried.
  const Case cases[] = {
      {"documents first", {"docs", "desk", "home"}, "docs", "documents", true},
      {"documents lookup failed", {"", "desk", "home"}, "desk", "desktop", true},
      {"documents missing", {"none", "desk", "home"}, "desk", "desktop", true},
      {"only home", {"", "", "home"}, "home", "home", true},
      {"every candidate fails keeps the last tried",
       {"none", "gone", ""},
       "gone",
       "desktop",
       false},
      {"nothing known", {"", "", ""}, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty candidate means the folder is unknown, so it must stay empty rather than be joined
    // to the temporary folder.
    auto in = [&](const std::string& name) { return name.empty() ? name : tmp / name; };
    ProjectsFolder m = Make({in(c.folders.Documents), in(c.folders.Desktop), in(c.folders.Home)});
    Snapshot s = m.Get();
    EXPECT_EQ(s.Path, c.wantPath.empty() ? "" : tmp / c.wantPath);
    EXPECT_EQ(s.Source, c.wantSource);
    EXPECT_EQ(s.Usable, c.wantUsable);
    if (c.wantUsable) {
      EXPECT_EQ(s.Error, "");
    } else {
      EXPECT_TRUE(s.Error.starts_with("Project folder unavailable: ")) << s.Error;
      EXPECT_TRUE(s.Error.ends_with(". Select a writable project folder.")) << s.Error;
    }
    EXPECT_FALSE(std::filesystem::exists(PrefFile()));  // a default is never saved
  }
  // The total covers the whole table: the second and third rows both settle on the desktop.
  EXPECT_EQ(
      log.Count("msg=\"project preferences: resolved\" path=" + (tmp / "desk") + " source=desktop"),
      2);
  // The third and fifth rows try the missing documents folder. The rows with an empty documents
  // candidate add no line with this path.
  EXPECT_EQ(log.Count("level=WARN msg=\"project preferences: default unavailable\" path=" +
                      (tmp / "none") + " source=documents error="),
            2);
}

// Desktop systems may report the home folder for a Documents or Desktop folder that is not set up.
// Such an answer has to be passed over, and in the first row only the source shows it, since the
// path would be the same either way.
TEST_F(Preferences, AFolderAnsweredAsTheHomeFolderIsNotConfigured) {
  struct Case {
    std::string_view name;
    Folders folders;  // relative names inside tmp
    std::string_view wantPath;
    std::string_view wantSource;
  };
  const Case cases[] = {
      {"neither is set up", {"home", "home", "home"}, "home", "home"},
      {"only the desktop is set up", {"home", "desk", "home"}, "desk", "desktop"},
      {"written another way", {"home/", "./home", "home"}, "home", "home"},
      {"a folder inside home is set up", {"home/docs", "home", "home"}, "home/docs", "documents"},
  };
  std::filesystem::create_directories(tmp / "home/docs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectsFolder m =
        Make({tmp / c.folders.Documents, tmp / c.folders.Desktop, tmp / c.folders.Home});
    Snapshot s = m.Get();
    EXPECT_EQ(s.Path, tmp / c.wantPath);
    EXPECT_EQ(s.Source, c.wantSource);
    EXPECT_TRUE(s.Usable) << s.Error;
  }
}

TEST_F(Preferences, SavedFolderIsUsedAndCheckedOnEveryGet) {
  tmp.write("config/zelmar/project_preferences.json", "{\"path\":\"" + (tmp / "desk") + "\"}");
  ProjectsFolder m = Make();
  EXPECT_EQ(m.Get(), (Snapshot{tmp / "desk", "saved", true, ""}));
  // A saved choice settles the matter, so the default candidates are not even looked up.
  EXPECT_EQ(folderLookups, 0);
  EXPECT_EQ(
      log.Count("msg=\"project preferences: loaded\" path=" + (tmp / "desk") + " source=saved"), 1);

  // The folder becomes a file: not usable, warned once however often asked.
  std::filesystem::remove(tmp / "desk");
  // A plain file under the same name makes the path exist but fail as a directory, which gives an
  // exact error text to compare.
  tmp.write("desk", "a file now");
  for (int i = 0; i < 3; ++i) {
    Snapshot s = m.Get();
    EXPECT_FALSE(s.Usable);
    EXPECT_EQ(s.Path, tmp / "desk");
    EXPECT_EQ(s.Error, "Project folder unavailable: " + (tmp / "desk") +
                           " is not a directory. Select a writable project folder.");
  }
  EXPECT_EQ(log.Count("level=WARN msg=\"project preferences: root unavailable\""), 1);
  // It comes back, and no default replaced it meanwhile.
  std::filesystem::remove(tmp / "desk");
  std::filesystem::create_directories(tmp / "desk");
  // Comparing the whole snapshot also proves that the earlier error text is gone.
  EXPECT_EQ(m.Get(), (Snapshot{tmp / "desk", "saved", true, ""}));
}

// A damaged preference must not quietly fall back to a default: the path stays empty, the error
// repeats on the next Get, and WithRoot refuses with the same text until a selection succeeds.
TEST_F(Preferences, BadPreferenceFile) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    std::string_view wantCause;  // the start of the cause inside the failure text
  };
  const Case cases[] = {
      {"relative path",
       [&] { tmp.write("config/zelmar/project_preferences.json", R"({"path":"docs"})"); },
       "cannot read saved project folder: invalid preference file "},
      {"empty path", [&] { tmp.write("config/zelmar/project_preferences.json", R"({"path":""})"); },
       "cannot read saved project folder: invalid preference file "},
      {"not JSON", [&] { tmp.write("config/zelmar/project_preferences.json", "{path"); },
       "cannot read saved project folder: invalid preference file "},
      {"path not text",
       [&] { tmp.write("config/zelmar/project_preferences.json", R"({"path":7})"); },
       "cannot read saved project folder: invalid preference file "},
      {"unreadable", [&] { std::filesystem::create_directories(PrefFile()); },
       "cannot read project folder preference: read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's selection may have rewritten the preference, so each row starts without a
    // configuration folder before arranging its own.
    std::filesystem::remove_all(tmp / "config");
    std::filesystem::remove_all(tmp / "home/sub");
    c.arrange();
    // The counter belongs to the fixture and not to the folder object, so it is reset for each
    // row.
    folderLookups = 0;
    ProjectsFolder m = Make();
    Snapshot s = m.Get();
    EXPECT_FALSE(s.Usable);
    EXPECT_EQ(s.Path, "");
    std::string head = "Cannot use the selected project folder: " + std::string(c.wantCause);
    EXPECT_TRUE(s.Error.starts_with(head)) << s.Error;
    EXPECT_TRUE(s.Error.ends_with(". Select a writable folder and retry.")) << s.Error;
    // The unreadable row has a different cause text and is left out here; the others must name the
    // offending file.
    if (c.wantCause.starts_with("cannot read saved")) {
      EXPECT_NE(s.Error.find(PrefFile()), std::string::npos);
    }
    EXPECT_EQ(folderLookups, 0);  // no default is tried
    EXPECT_EQ(m.Get(), s);        // until a selection overwrites the file
    // The action itself succeeds, so the error can only come from the folder being unusable.
    Error err = m.WithRoot([](const std::string&) { return Error(); });
    EXPECT_EQ(err.Message(), "project preferences: " + s.Error);

    // Only a successful selection clears it.
    Snapshot chosen = m.Select(Choose(tmp / "home"));
    if (c.name == "unreadable") {
      EXPECT_FALSE(chosen.Usable);  // the file cannot be replaced by a folder's worth of rename
    } else {
      EXPECT_EQ(chosen, (Snapshot{tmp / "home", "saved", true, ""}));
      EXPECT_EQ(m.Get(), chosen);
    }
  }
}

TEST_F(Preferences, Select) {
  ProjectsFolder m = Make();
  ASSERT_TRUE(m.Get().Usable);
  // The marker differs from both a real path and an empty string, so a picker that is never called
  // would be noticed.
  std::string initial = "unset";
  Snapshot s = m.Select([&](const std::string& start) -> Result<std::string> {
    initial = start;
    return tmp / "home/not-yet//";
  });
  EXPECT_EQ(initial, tmp / "docs");
  // No such folder yet: a failure, the previous folder stays, still usable.
  EXPECT_EQ(s.Path, tmp / "docs");
  // A rejected choice leaves the old folder in force, so one snapshot can be usable and carry an
  // error at the same time.
  EXPECT_TRUE(s.Usable);
  EXPECT_TRUE(s.Error.starts_with("Cannot use the selected project folder: ")) << s.Error;
  EXPECT_EQ(m.Get().Error, "");  // the next look clears the text

  s = m.Select(Choose(tmp / "home//./"));
  // The doubled slash, the dot and the trailing slash are gone from both the snapshot and the
  // saved file.
  EXPECT_EQ(s, (Snapshot{tmp / "home", "saved", true, ""}));
  EXPECT_EQ(Read(PrefFile()), "{\"path\":\"" + (tmp / "home") + "\"}");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "config/zelmar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~::umask(::umask(0)));
  EXPECT_EQ(log.Count("msg=\"project preferences: selected\" path=" + (tmp / "home")), 1);
  // Saving must leave nothing beside the preference file, such as a temporary file.
  for (const auto& e : std::filesystem::directory_iterator(tmp / "config/zelmar")) {
    EXPECT_EQ(e.path().filename(), "project_preferences.json");
  }

  // A file instead of a folder.
  std::string file = tmp.write("notes.txt", "x");
  s = m.Select(Choose(file));
  EXPECT_EQ(s.Path, tmp / "home");
  EXPECT_EQ(s.Error, "Cannot use the selected project folder: " + file +
                         " is not a directory. Select a writable folder and retry.");
  // The warning carries the folder that stays in force, not the rejected file.
  EXPECT_EQ(log.Count("level=WARN msg=\"project preferences: failed\" path=" + (tmp / "home")), 1);

  // Cancelled: unchanged, nothing written.
  Snapshot before = m.Get();
  std::string saved = Read(PrefFile());
  // The Get just before cleared the previous failure's text, so equality here means that
  // cancelling adds no error either.
  EXPECT_EQ(m.Select(Choose(std::string())), before);
  EXPECT_EQ(Read(PrefFile()), saved);

  // The picker fails.
  s = m.Select(Choose(Fail(Error::New("system: dialog failed"))));
  EXPECT_EQ(s.Error,
            "Cannot use the selected project folder: system: dialog failed. Select a writable "
            "folder and retry.");
  EXPECT_TRUE(s.Usable);

  // Relative choices fail the check.
  s = m.Select(Choose("relative/dir"));
  EXPECT_EQ(s.Error,
            "Cannot use the selected project folder: project folder must be an absolute path. "
            "Select a writable folder and retry.");
}

// The missing folder is still known by path, but the picker is given an empty start instead of a
// place that cannot be opened.
TEST_F(Preferences, SelectStartsEmptyWhenTheFolderIsUnusable) {
  ProjectsFolder m = Make({tmp / "none", "", ""});
  std::string initial = "unset";
  m.Select([&](const std::string& start) -> Result<std::string> {
    initial = start;
    return std::string();
  });
  EXPECT_EQ(initial, "");
}

// The blocking file appears only after the first Get, so the state is already loaded and the
// failure comes from saving. The new folder itself is good, yet it is not adopted because it could
// not be stored; docs stays usable.
TEST_F(Preferences, SelectFailsWhenThePreferenceCannotBeSaved) {
  ProjectsFolder m = Make();
  ASSERT_TRUE(m.Get().Usable);
  // A file where the configuration folder must be.
  tmp.write("config", "not a folder");
  Snapshot s = m.Select(Choose(tmp / "home"));
  EXPECT_TRUE(s.Error.starts_with("Cannot use the selected project folder: mkdir ")) << s.Error;
  EXPECT_EQ(s.Path, tmp / "docs");
  EXPECT_TRUE(s.Usable);
}

TEST_F(Preferences, WithRoot) {
  ProjectsFolder m = Make();
  std::string got;
  Error err = m.WithRoot([&](const std::string& root) {
    got = root;
    return Error::New("store: from the action");
  });
  EXPECT_EQ(got, tmp / "docs");
  // An error from the action comes back unchanged, without the prefix used when the folder is
  // unusable.
  EXPECT_EQ(err.Message(), "store: from the action");

  // This object shares the configuration folder with the first one, but nothing has been saved
  // there, so its empty candidates decide the outcome.
  ProjectsFolder broken = Make({"", "", ""});
  bool called = false;
  err = broken.WithRoot([&](const std::string&) {
    called = true;
    return Error();
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(err.Message(),
            "project preferences: Project folder unavailable: project folder must be an absolute "
            "path. Select a writable project folder.");
}

TEST_F(Preferences, CheckFolder) {
  struct Case {
    std::string path;
    std::string_view want;  // empty: passes; a trailing space: begins so
  };
  std::string file = tmp.write("f.txt", "x");
  const Case cases[] = {
      {"", "project folder must be an absolute path"},
      {"docs", "project folder must be an absolute path"},
      {tmp / "none", "stat "},
      {file, ""},
      {tmp / "docs", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = checkFolder(c.path);
    // This row is recognised by its path because the expected message contains it. The test must
    // come before the empty-want branch, which would otherwise expect the file to pass.
    if (c.path == file) {
      EXPECT_EQ(err.Message(), file + " is not a directory");
    } else if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.want.ends_with(' ')) {
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
      // The system error must stay recognisable through the added text, not just appear in the
      // message.
      EXPECT_TRUE(Is(err, ErrNotExist()));
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "docs"));  // the write test leaves nothing
}

TEST_F(Preferences, SnapshotJSON) {
  // Comparing the full text pins the key names and their order, which come from JsonFields.
  EXPECT_EQ(json::Encode(Snapshot{"/p", "saved", true, ""}),
            R"({"path":"/p","source":"saved","usable":true,"error":""})");
}

}  // namespace
}  // namespace zelmar::projectpreferences
