// Opening, creating, saving and closing projects.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "store/internal/identity.h"
#include "store/internal/persistence.h"
#include "store/testing/test_store.h"

namespace zelmar::store {
namespace {

using model::Clip;
using model::StateSnapshot;
using model::SubtitleSegment;
using Names = std::vector<std::string>;

// Runs the store's opening, creating, saving and closing against real files in a temporary folder.
// A test lays out project files, either directly or through a store, calls one operation, and then
// compares the snapshot, the files, the events and the log with what it expects. Where a program
// start matters, the test replaces the store, so what the next one knows comes from disk. Failures
// are brought about by rules on `fs` or by folders put where files belong.
class Projects : public test::StoreFixture {
 protected:
  // Writes one project file of `dir` directly.
  template <class T>
  void Put(std::string_view name, const T& value) {
    // The path is relative to the temporary folder and must name the same place as `dir`, which
    // the tests load. Writing around the store leaves no workflow.json unless a test puts one
    // there.
    tmp.write("project/" + std::string(name), json::Encode(value));
  }

  // The cue "a" from 0 to 1000 ms is the one the tests put in their scripts, so clip and script
  // agree. As it has an ID already, repairClips leaves it alone.
  Clip ClipWith(std::string status, std::string output = "") {
    Clip c;
    c.Index = 0;
    c.StartMs = 0;
    c.EndMs = 1000;
    c.Segments = {{"a", 0, 1000, "one"}};
    c.Status = std::move(status);
    c.OutputPath = std::move(output);
    return c;
  }
};

// Without workflow.json, readFolder works the flags out from what lies in the folder: a script for
// extraction, clips for splitting, and a clip that is no longer pending or has an output path for
// rendering.
TEST_F(Projects, LoadWithoutWorkflowDerivesTheFlags) {
  Put("project.json", Project());
  Put("script.json", ScriptOf({{"a", 0, 1000, "one"}}));
  Put("clips.json", json::List<Clip>{ClipWith("done", dir + "/c.mp4")});
  Must(store->LoadProject(ctx, dir));
  model::WorkflowState w = Snapshot().Workflow;
  EXPECT_TRUE(w.Extraction.Reached && w.Extraction.HasResult);
  EXPECT_TRUE(w.Splitting.Reached && w.Splitting.HasResult);
  EXPECT_TRUE(w.Rendering.Reached && w.Rendering.HasResult);
  // repairClips compares the split only when a SplitInput was stored, so a folder without one is
  // not taken for outdated.
  EXPECT_FALSE(w.Extraction.Stale || w.Splitting.Stale || w.Rendering.Stale);
  EXPECT_EQ(w.Phase, "idle");
  EXPECT_EQ(w.Mode, "idle");
  // The folder brings no revision of its own, so loadFolder puts the loaded state one above the
  // new store's count: 0 + 1 = 1.
  EXPECT_EQ(w.Revision, 1u);
}

// Packs the repairs of a load into one folder: the banner placement, cues without IDs, a render
// that was cut off, a run that is over and an outdated split. The values that must survive stand
// beside them.
TEST_F(Projects, LoadNormalisesWhatWasStored) {
  std::string video = tmp.write("talk.mp4", "video");
  model::ProjectData p = Project(video);
  p.Banner.Anchor = "top";  // the earlier placement form is migrated
  p.Banner.MarginPx = 10;
  Put("project.json", p);
  Put("script.json", ScriptOf({{"", 0, 1000, "Hi"}, {"b", 1000, 2000, "two"}}));
  Clip c = ClipWith("rendering");
  // The first cue has the times of the script's first cue and so takes over its ID. No script cue
  // runs from 5000 to 6000 ms, so the second gets an ID made from its own content.
  c.Segments = {{"", 0, 1000, "Hi"}, {"", 5000, 6000, "own"}};
  Put("clips.json", json::List<Clip>{c});
  model::WorkflowState w = model::DefaultWorkflowState();
  w.Revision = 40;
  w.Mode = "automatic";
  w.Phase = "working";
  w.RunID = "run";
  w.JobID = "job";
  w.Automatic = true;
  w.Error = "kept";
  w.ClipIndex = 2;
  // The stored identity must be that of the real file. With any other, adoptSource would drop the
  // script and clips, and the checks on their cues below would have nothing to look at.
  w.SourceIdentity = internal::fileIdentity(nullptr, video).value();
  w.SplitInput = "an older split";
  w.DraftScript = model::Script{};
  Put("workflow.json", w);

  // The roundabout path has to come out as plain `dir`. CleanPath runs before the folder is
  // compared with the project's OutputDir, and the pointer file checked at the end holds the
  // cleaned form.
  Must(store->LoadProject(ctx, dir + "/./"));
  StateSnapshot s = Snapshot();
  EXPECT_EQ(s.Project.Banner.Anchor, "");
  EXPECT_EQ(s.Project.Banner.MarginPx, 0);
  // The revision is raised only when the store's own count has caught up with the stored one. This
  // store is far below 40, so 40 stays.
  EXPECT_EQ(s.Workflow.Revision, 40u);
  EXPECT_EQ(s.Workflow.Mode, "idle");
  EXPECT_EQ(s.Workflow.Phase, "idle");
  EXPECT_FALSE(s.Workflow.Automatic);
  EXPECT_EQ(s.Workflow.RunID, "");
  EXPECT_EQ(s.Workflow.JobID, "");
  EXPECT_FALSE(s.Workflow.DraftScript.has_value());
  EXPECT_EQ(s.Workflow.Error, "kept");
  EXPECT_EQ(s.Workflow.ClipIndex, 2);
  EXPECT_TRUE(s.Workflow.Splitting.Stale);  // the split identity no longer matches
  // The ID is the cue's index followed by the first 12 characters of a digest. It is spelled out
  // here, while the second clip cue's is computed, so a change to the digest itself fails on this
  // line.
  EXPECT_EQ(s.Script.Segments[0].ID, "cue-0-c40e5b98c70d");
  EXPECT_EQ(s.Clips[0].Status, "pending");
  EXPECT_EQ(s.Clips[0].Segments[0].ID, "cue-0-c40e5b98c70d");  // taken from the script
  EXPECT_EQ(s.Clips[0].Segments[1].ID,
            "cue-1-" + internal::digest(SubtitleSegment{"", 5000, 6000, "own"}).substr(0, 12));
  EXPECT_EQ(test::ReadAll(config + "/zelmar/last_project"), dir + "\n");
}

// A source video that is missing is not another source: what was made from
// it stays, under the identity it was made from.
TEST_F(Projects, ChangedSourceVideoDropsResults) {
  struct Case {
    std::string_view name;
    bool withVideo;  // the project names a video
    bool changeIt;   // the video is replaced (or deleted) after saving
    // Read only where changeIt is set, so a case that deletes the video needs both flags. With
    // deleteIt alone the file would stay, yet SourceMissing would be expected.
    bool deleteIt;
    bool wantKept;
  };
  // The cases reach all three branches of adoptSource: a missing file beside a known identity
  // keeps the results, a different identity drops them, and an equal one keeps them. A project
  // without a video falls under the last.
  const Case cases[] = {
      {"unchanged video", true, false, false, true},
      {"replaced video", true, true, false, false},
      {"deleted video", true, true, true, true},
      {"no video at all", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case with a video, because an earlier case may have replaced or
    // deleted the file.
    std::string video = c.withVideo ? tmp.write("v.mp4", "first") : "";
    store = NewStore();
    Must(store->SetProject(ctx, Project(video)));
    Must(store->SetScript(ctx, ScriptOf({{"a", 0, 1000, "one"}})));
    Must(store->SetClips(ctx, {ClipWith("pending")}));
    const std::string identity = Snapshot().Workflow.SourceIdentity;
    const uint64_t stored = Snapshot().Workflow.Revision;
    std::string clipsOnDisk = test::ReadAll(dir + "/clips.json");
    if (c.changeIt) {
      if (c.deleteIt) {
        std::filesystem::remove(video);
      } else {
        // The file grows from 5 to 14 bytes, so the two versions differ in size as well as in
        // content.
        tmp.write("v.mp4", "second, longer");
      }
    }
    StateSnapshot s = LoadFresh();
    EXPECT_TRUE(s.HasProject);
    EXPECT_EQ(s.Project.VideoPath, video);
    EXPECT_EQ(!s.Clips.empty(), c.wantKept);
    EXPECT_EQ(!s.Script.Segments.empty(), c.wantKept);
    EXPECT_EQ(s.Workflow.Extraction.Reached, c.wantKept);
    EXPECT_EQ(s.Workflow.SourceMissing, c.deleteIt);
    if (c.deleteIt) {
      EXPECT_EQ(s.Workflow.SourceIdentity, identity);
    }
    // A fresh process never starts the revision again below the stored one.
    EXPECT_GE(s.Workflow.Revision, stored);
    if (!c.wantKept) {
      // Dropping results makes a state that was not stored, so adoptSource gives it the next
      // revision: a folder stored at 7 would load as 8. The new store's own count is lower and
      // adds nothing.
      EXPECT_EQ(s.Workflow.Revision, stored + 1);
    }
    // The results are dropped in memory alone. loadFolder calls Persist just for a project that
    // came from another folder, so clips.json keeps its bytes here.
    EXPECT_EQ(test::ReadAll(dir + "/clips.json"), clipsOnDisk);  // until the next change
  }
}

// Both files are damaged at once, to show that setting the script aside does not stop the load
// before it gets to the clips.
TEST_F(Projects, DamagedScriptOrClipsAreSkipped) {
  Put("project.json", Project());
  tmp.write("project/script.json", "{not json");
  tmp.write("project/clips.json", "{\"index\":1}");  // an object where a list belongs
  test::LogCapture log;
  Must(store->LoadProject(ctx, dir));
  StateSnapshot s = Snapshot();
  EXPECT_TRUE(s.HasProject);
  EXPECT_TRUE(s.Script.Segments.empty());
  EXPECT_TRUE(s.Clips.empty());
  // The expected text stops after the file's path. What follows is the decoder's own wording, and
  // then the name the file was kept under, which contains the time.
  EXPECT_EQ(
      log.Count("level=WARN msg=\"store: script.json unreadable, starting without script\" dir=" +
                dir + " err=\"store: decoding " + dir + "/script.json: "),
      1);
  EXPECT_EQ(
      log.Count("level=WARN msg=\"store: clips.json unreadable, starting without clips\" dir=" +
                dir + " err=\"store: decoding " + dir + "/clips.json: "),
      1);
  EXPECT_EQ(log.Count("msg=\"store: loaded project\" dir=" + dir +
                      " hasProject=true hasScript=false clips=0"),
            1);
}

// Skipping a file that is there but cannot be read would let the next commit
// write an empty script or clip list over it.
TEST_F(Projects, ScriptOrClipsThatCannotBeReadEndTheLoad) {
  for (std::string_view file : {"script.json", "clips.json"}) {
    SCOPED_TRACE(file);
    // Clears the folder the previous pass put in place of script.json. The script is read before
    // the clips, so a leftover would end the second pass at the wrong file.
    std::filesystem::remove_all(dir);
    Put("project.json", Project());
    std::filesystem::create_directories(dir + "/" + std::string(file));  // a folder cannot be read
    Error err = store->LoadProject(ctx, dir);
    ASSERT_TRUE(err);
    // "reading" rather than "decoding" marks the difference that counts: readFolder sets a file
    // aside only when the error is ErrUndecodable and returns any other to the caller.
    EXPECT_TRUE(err.Message().starts_with("store: reading " + dir + "/" + std::string(file) + ": "))
        << err.Message();
    EXPECT_FALSE(Snapshot().HasProject);
    // What could not be read is still under its own name, so keepAside was not called for it.
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/" + std::string(file)));
  }
}

// project.json and workflow.json have no way around a failure: readFolder returns their errors
// whether the file cannot be decoded or cannot be read. The cases cover the first, the folder at
// the end the second.
TEST_F(Projects, OtherUnreadableFilesEndTheLoad) {
  Must(store->SetProject(ctx, Project()));
  StateSnapshot before = Snapshot();
  struct Case {
    std::string_view file;
    std::string_view content;
    std::string_view wantHead;
  };
  const Case cases[] = {
      {"project.json", "[1]", "store: decoding "},
      {"workflow.json", "{\"revision\":\"x\"}", "store: decoding "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The good content is put back after each case. project.json is read first, so if it stayed
    // damaged the workflow.json case would fail for the wrong reason.
    std::string saved = test::ReadAll(dir + "/" + std::string(c.file));
    tmp.write("project/" + std::string(c.file), c.content);
    // Empties the record of events, so that the check after the load sees only what the load
    // itself sent.
    emitter->Take();
    Error err = store->LoadProject(ctx, dir);
    ASSERT_TRUE(err);
    EXPECT_EQ(
        err.Message().rfind(std::string(c.wantHead) + dir + "/" + std::string(c.file) + ": ", 0),
        0u)
        << err.Message();
    // loadFolder calls replaceLocked after the last read has succeeded, so a failed load leaves
    // the open project, its revision included, as it was.
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(emitter->Take().empty());
    tmp.write("project/" + std::string(c.file), saved);
  }
  std::filesystem::remove(dir + "/workflow.json");
  std::filesystem::create_directories(dir + "/workflow.json");
  Error err = store->LoadProject(ctx, dir);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("store: reading " + dir + "/workflow.json: "))
      << err.Message();
}

TEST_F(Projects, FolderWithoutProjectLoadsEmptyAndKeepsThePointer) {
  // A path the load could not have written itself, so an overwritten pointer would show.
  // loadFolder writes the pointer only when a project was found.
  Must(internal::WritePointer(fs, config, "/elsewhere"));
  Must(store->LoadProject(ctx, dir));
  EXPECT_FALSE(Snapshot().HasProject);
  EXPECT_EQ(Snapshot().Workflow.Revision, 1u);
  EXPECT_EQ(test::ReadAll(config + "/zelmar/last_project"), "/elsewhere\n");
}

TEST_F(Projects, LoadRepairsAndLogsPointerFailure) {
  Must(store->SetProject(ctx, Project()));
  test::LogCapture log;
  // An operation fails when the rule returns true for it. This one matches paths in the
  // configuration folder, so the project's own files still load and the pointer cannot be written.
  fs.SetRule([&](test::Op, const std::string& path) { return path.starts_with(config); });
  Error err = store->LoadProject(ctx, dir);
  fs.SetRule(nullptr);
  // By the time the pointer is written the loaded state is already in the store. The failure is
  // therefore logged and the load still counts as a success.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(log.Count("level=WARN msg=\"store: could not write last-project pointer\" err="), 1);
}

TEST_F(Projects, OpenProjectChecksTheManifest) {
  model::ProjectData good = Project();
  std::string goodText = json::Encode(good);
  // Both helpers parse the good text again on each call, so every case differs from a complete
  // manifest by one member and the changes do not add up.
  auto without = [&](std::string_view member) {
    boost::json::object o = json::Parse(goodText).value().as_object();
    o.erase(member);
    return boost::json::serialize(o);
  };
  auto with = [&](std::string_view member, boost::json::value v) {
    boost::json::object o = json::Parse(goodText).value().as_object();
    o[member] = std::move(v);
    return boost::json::serialize(o);
  };
  struct Case {
    std::string_view name;
    std::string file;            // the content of project.json; empty: no file
    std::string_view wantError;  // empty: opens; a trailing space: the message begins so
  };
  // The cases follow the order of the checks in readManifest: reading, a JSON object, required
  // members, decoding, absolute paths. Null counts as absent, while an empty name is present and
  // passes. The NUL case gives the length 4 explicitly; without it the string would end at "/a",
  // which is absolute and would be accepted.
  const Case cases[] = {
      {"complete", goodText, ""},
      {"without translateTo", without("translateTo"), ""},
      {"empty name passes", with("name", ""), ""},
      {"missing file", "", "store: reading project manifest: "},
      {"not JSON", "{", "store: project manifest must be a JSON object"},
      {"null", "null", "store: project manifest must be a JSON object"},
      {"array", "[]", "store: project manifest must be a JSON object"},
      {"without name", without("name"), "store: project manifest requires name"},
      {"without aspect", without("aspect"), "store: project manifest requires aspect"},
      {"null video path", with("videoPath", nullptr), "store: project manifest requires videoPath"},
      {"wrong type", with("targetTimeSec", "long"), "store: invalid project manifest: "},
      {"relative output folder", with("outputDir", "proj"),
       "store: project paths must be absolute (source and banner may be empty)"},
      {"relative video", with("videoPath", "v.mp4"),
       "store: project paths must be absolute (source and banner may be empty)"},
      {"NUL in the output folder", with("outputDir", boost::json::string("/a\0b", 4)),
       "store: project paths must be absolute (source and banner may be empty)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the case before would let "missing file" open a project.
    std::filesystem::remove(dir + "/project.json");
    if (!c.file.empty()) tmp.write("project/project.json", c.file);
    // A store that had opened an earlier case's project would still hold it after a refusal and
    // fail the HasProject check below.
    store = NewStore();
    Error err = store->OpenProject(ctx, dir + "/project.json");
    if (c.wantError.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_TRUE(Snapshot().HasProject);
    } else {
      ASSERT_TRUE(err);
      if (c.wantError.ends_with(' ')) {
        EXPECT_TRUE(err.Message().starts_with(c.wantError)) << err.Message();
      } else {
        EXPECT_EQ(err.Message(), c.wantError);
      }
      EXPECT_FALSE(Snapshot().HasProject);
    }
  }
}

TEST_F(Projects, OpenProjectNeedsTheFileName) {
  Put("project.json", Project());
  // OpenProject compares the text after the last slash, exactly and before it touches the disk. A
  // trailing slash leaves that text empty, and "Project.json" differs in case, so both are refused
  // although a good project.json is there.
  for (std::string path : {dir + "/Project.json", dir, dir + "/project.json/", dir + "/x.json"}) {
    SCOPED_TRACE(path);
    Error err = store->OpenProject(ctx, path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "store: select project.json to open a project");
  }
  EXPECT_FALSE(Snapshot().HasProject);
}

TEST_F(Projects, LoadLast) {
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    bool wantRestored;
    std::string_view wantError;
    bool wantMissingLog;
  };
  // Having nothing to restore is no error: without a pointer, or with a blank one, LoadLast
  // returns false and logs nothing. A pointer to something that is not a folder also gives false,
  // with a warning. A pointer that exists but cannot be read is an error.
  const Case cases[] = {
      {"no pointer", [] {}, false, "", false},
      {"pointer with trailing white space",
       [&] { tmp.write("config/zelmar/last_project", dir + " \n"); }, true, "", false},
      {"blank pointer", [&] { tmp.write("config/zelmar/last_project", " \n"); }, false, "", false},
      {"folder gone", [&] { tmp.write("config/zelmar/last_project", tmp / "gone\n"); }, false, "",
       true},
      {"pointer names a file",
       [&] { tmp.write("config/zelmar/last_project", dir + "/project.json\n"); }, false, "", true},
      {"pointer unreadable",
       [&] { std::filesystem::create_directories(config + "/zelmar/last_project"); }, false,
       "store: reading last-project pointer: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A load that succeeds writes the pointer itself, so the folder is cleared before each case.
    // Otherwise "no pointer" would depend on its place in the table.
    std::filesystem::remove_all(config);
    Put("project.json", Project());
    c.arrange();
    store = NewStore();
    test::LogCapture log;
    Result<bool> restored = store->LoadLast(ctx);
    if (c.wantError.empty()) {
      ASSERT_TRUE(restored) << restored.error().Message();
      EXPECT_EQ(*restored, c.wantRestored);
    } else {
      ASSERT_FALSE(restored);
      EXPECT_TRUE(restored.error().Message().starts_with(c.wantError));
    }
    EXPECT_EQ(Snapshot().HasProject, c.wantRestored);
    EXPECT_EQ(log.Count("level=WARN msg=\"store: last-project directory missing\""),
              c.wantMissingLog ? 1 : 0);
  }
}

TEST_F(Projects, LoadLastRestoresAFolderWhoseNameEndsInWhiteSpaceOtherThanASCII) {
  // These characters look like white space but belong to the folder's name. If TrimPointer removed
  // them along with the line end, LoadLast would look for "Talk", find no such folder and return
  // false.
  const std::pair<std::string_view, std::string_view> kEndings[] = {
      {"no-break space", "\u00a0"}, {"ideographic space", "\u3000"}, {"em space", "\u2003"}};
  for (auto [name, ending] : kEndings) {
    SCOPED_TRACE(name);
    std::string folder = tmp / ("Talk" + std::string(ending));
    std::filesystem::create_directories(folder);
    model::ProjectData p = model::DefaultProjectData(folder);
    p.Name = "Talk" + std::string(ending);
    // tmp.write takes a path relative to the temporary folder, so its path and the slash behind
    // it, hence the + 1, are cut off.
    tmp.write(folder.substr(tmp.path().size() + 1) + "/project.json", json::Encode(p));
    // This store writes the pointer and the next one reads it, so the name goes through both
    // WritePointer and TrimPointer.
    Must(NewStore()->LoadProject(ctx, folder));
    store = NewStore();
    Result<bool> restored = store->LoadLast(ctx);
    ASSERT_TRUE(restored) << restored.error().Message();
    EXPECT_TRUE(*restored);
    EXPECT_EQ(Snapshot().Project.Name, p.Name);
  }
}

TEST_F(Projects, NewProjectCreatesABlankProject) {
  // A project is already open, so the blank one has to carry on from its revision instead of
  // starting the count again.
  Must(store->SetProject(ctx, Project()));
  uint64_t revision = Snapshot().Workflow.Revision;
  emitter->Take();
  Must(store->NewProject(ctx));
  StateSnapshot s = Snapshot();
  const std::string folder = s.Project.OutputDir;
  // The rest of the name is random, so only its beginning can be checked.
  EXPECT_TRUE(folder.starts_with(tmp / "root/Project-")) << folder;
  EXPECT_EQ(s.Project, model::DefaultProjectData(folder));
  EXPECT_TRUE(s.HasProject);
  EXPECT_TRUE(s.Clips.empty());
  model::WorkflowState want = model::DefaultWorkflowState();
  want.Revision = revision + 1;
  EXPECT_EQ(s.Workflow, want);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (std::string_view f : {"project.json", "script.json", "clips.json", "workflow.json"}) {
    EXPECT_TRUE(test::Exists(folder + "/" + std::string(f))) << f;
  }
  EXPECT_FALSE(test::Exists(folder + "/.commit.json"));
  EXPECT_EQ(test::ReadAll(config + "/zelmar/last_project"), folder + "\n");
  // NewProject hands three names to publish; workflow:updated follows them without being named
  // there.
  EXPECT_EQ(emitter->TakeNames(),
            (Names{"project:updated", "script:updated", "clips:updated", "workflow:updated"}));
}

// Returns its error without calling the function it is given. NewProject therefore fails before
// any folder is made and has to pass the error on unchanged.
class RootWithoutFolder final : public ProjectRoot {
 public:
  Error WithRoot(const std::function<Error(const std::string&)>&) override {
    return Error::New("project preferences: Project folder unavailable");
  }
};

// NewProject replaces the state in memory as its last step that matters, after the folder, the
// files and the pointer. The cases stop it at different points before that, and each must leave
// the old project open and no new folder behind.
TEST_F(Projects, NewProjectFailuresKeepThePreviousProject) {
  struct Case {
    std::string_view name;
    std::string root;
    std::function<void(ProjectStore&)> arrange;
    std::function<Context()> token;
    std::string_view wantHead;
  };
  auto background = [] { return Context::Background(); };
  const Case cases[] = {
      {"relative root", "root", nullptr, background, "store: project root must be absolute"},
      {"missing root", tmp / "nowhere", nullptr, background,
       "store: creating project folder: mkdir "},
      {"files cannot be written", tmp / "root",
       [&](ProjectStore&) {
         // Fails at the rename that puts clips.json in place. The project folder has been made by
         // then, so this case also tests the removal of a folder that is partly filled.
         fs.SetRule([](test::Op op, const std::string& path) {
           return op == test::Op::kRename && test::EndsWith(path, "/clips.json");
         });
       },
       background, "store: renaming into "},
      {"pointer cannot be written", tmp / "root",
       [&](ProjectStore&) {
         // The pointer is written once the snapshot is complete, so this is the latest failure
         // here: a whole project folder has to be removed again.
         fs.SetRule([&](test::Op, const std::string& path) { return path.starts_with(config); });
       },
       background, "store: writing last-project pointer: "},
      {"cancelled token", tmp / "root", nullptr,
       [] {
         // Cancelled before the call, so the first check inside WithRoot's function returns and no
         // folder is made.
         auto [c, cancel] = WithCancel(Context::Background());
         cancel();
         return c;
       },
       "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before NewStore, so that the new store is built with this case's root.
    root = std::make_shared<test::FixedRoot>(c.root);
    store = NewStore();
    Must(store->SetProject(ctx, Project()));
    StateSnapshot before = Snapshot();
    emitter->Take();
    // Comes after SetProject, whose own writes of clips.json and the pointer would otherwise be
    // stopped by the same rules.
    if (c.arrange) c.arrange(*store);
    test::LogCapture log;
    Error err = store->NewProject(c.token());
    fs.SetRule(nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.wantHead)) << err.Message();
    EXPECT_EQ(log.Count("level=WARN msg=\"store: NewProject failed, previous project retained\""),
              1);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(emitter->Take().empty());
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "root", ec));  // the new folder was removed
  }

  // Built without a ProjectRoot, so NewProject returns before it asks for a root. The second store
  // is made anew once deps has one.
  Deps deps;
  deps.ConfigDir = config;
  std::unique_ptr<internal::ProjectStoreImpl> bare = internal::ProjectStoreImpl::New(deps, &fs);
  EXPECT_EQ(bare->NewProject(ctx).Message(), "store: project folder preferences unavailable");
  deps.ProjectRoot = std::make_shared<RootWithoutFolder>();
  bare = internal::ProjectStoreImpl::New(deps, &fs);
  EXPECT_EQ(bare->NewProject(ctx).Message(), "project preferences: Project folder unavailable");
}

// A blank project that the next start could not find again is not made.
TEST_F(Projects, NewProjectNeedsAConfigurationFolder) {
  // Keeps a copy of the text, since the pointer from getenv may no longer hold after setenv. An
  // empty optional stands for a variable that was not set, which is not the same as an empty one.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  const std::optional<std::string> home = saved("HOME");
  const std::optional<std::string> xdg = saved("XDG_CONFIG_HOME");
  ::setenv("HOME", "relative", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // ConfigDir stays unset, so the store must look for the folder through the environment. A
  // relative HOME and no XDG_CONFIG_HOME give it none.
  Deps deps;
  deps.Emitter = emitter;
  deps.ProjectRoot = root;
  std::unique_ptr<internal::ProjectStoreImpl> bare = internal::ProjectStoreImpl::New(deps, &fs);
  // The environment is put back as soon as the store exists, so the rest of the test runs with the
  // real one. The store still has no configuration folder, because that was settled when it was
  // built.
  restore("HOME", home);
  restore("XDG_CONFIG_HOME", xdg);
  std::filesystem::create_directories(tmp / "root");

  test::LogCapture log;
  // NewProject checks for this after writing the snapshot, so a complete folder exists at that
  // moment and has to be removed.
  EXPECT_EQ(bare->NewProject(ctx).Message(), "store: OS user-config directory unavailable");
  EXPECT_EQ(log.Count("level=WARN msg=\"store: NewProject failed, previous project retained\""), 1);
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "root"));  // the new folder was removed
  EXPECT_FALSE(Snapshot(*bare).HasProject);
  EXPECT_TRUE(emitter->Take().empty());
}

TEST_F(Projects, SaveAllRewritesWithoutEvents) {
  EXPECT_TRUE(Is(store->SaveAll(ctx), ErrNoProject()));
  Must(store->SetProject(ctx, Project()));
  // With the file gone, its return shows that SaveAll writes even where nothing has changed since
  // the last commit.
  std::filesystem::remove(dir + "/script.json");
  emitter->Take();
  uint64_t revision = Snapshot().Workflow.Revision;
  Must(store->SaveAll(ctx));
  EXPECT_TRUE(test::Exists(dir + "/script.json"));
  EXPECT_TRUE(emitter->Take().empty());
  // Saving is not a change of the project: the revision stays and no event is sent.
  EXPECT_EQ(Snapshot().Workflow.Revision, revision);
}

TEST_F(Projects, ResetForgetsTheProjectButNotItsFiles) {
  Must(store->SetProject(ctx, Project()));
  uint64_t revision = Snapshot().Workflow.Revision;
  test::LogCapture log;
  Must(store->Reset(ctx));
  StateSnapshot s = Snapshot();
  EXPECT_FALSE(s.HasProject);
  EXPECT_EQ(s.Project, model::ProjectData{});
  // The count runs on over a close, so the empty state is newer than the project it replaces.
  EXPECT_EQ(s.Workflow.Revision, revision + 1);
  EXPECT_TRUE(test::Exists(dir + "/project.json"));
  EXPECT_FALSE(test::Exists(config + "/zelmar/last_project"));
  EXPECT_EQ(log.Count("msg=\"store: reset, exported files retained\""), 1);
  // Stands for the next start: with the pointer gone there is nothing to restore, although the
  // project's files are still there.
  std::unique_ptr<ProjectStore> next = NewStore();
  EXPECT_FALSE(next->LoadLast(ctx).value());
}

TEST_F(Projects, ResetKeepsTheProjectWhenThePointerStays) {
  Must(store->SetProject(ctx, Project()));
  StateSnapshot before = Snapshot();
  emitter->Take();
  // Only the removal of the pointer fails. Reset clears it before it empties the store; the other
  // way round, a failure would leave the project closed now but open again at the next start.
  fs.SetRule([](test::Op op, const std::string& path) {
    return op == test::Op::kRemove && test::EndsWith(path, "/last_project");
  });
  test::LogCapture log;
  Error err = store->Reset(ctx);
  fs.SetRule(nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("store: clearing last-project pointer: ")) << err.Message();
  EXPECT_EQ(log.Count("level=WARN msg=\"store: close failed, active project retained\""), 1);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(emitter->Take().empty());
}

// A source video missing for one start (renamed, on a disk not mounted):
// the project opens with its script and clips, nothing written away keeps
// them from coming back, and the file is found again by its identity.
TEST_F(Projects, MissingSourceKeepsScriptAndClipsUntilItIsFound) {
  const std::string video = tmp.write("v.mp4", "the talk");
  const std::string other = tmp.write("other.mp4", "another talk");
  Must(store->SetProject(ctx, Project(video)));
  Must(store->SetScript(ctx, ScriptOf({{"a", 0, 1000, "one"}})));
  Must(store->SetClips(ctx, {ClipWith("pending")}));
  const std::string identity = Snapshot().Workflow.SourceIdentity;
  const std::string scriptOnDisk = test::ReadAll(dir + "/script.json");
  const std::string clipsOnDisk = test::ReadAll(dir + "/clips.json");
  // A rename leaves the file's content as it is, so the video can be recognised under its new
  // path.
  const std::string moved = tmp / "renamed.mp4";
  std::filesystem::rename(video, moved);

  store = NewStore();
  Must(store->LoadProject(ctx, dir));
  StateSnapshot s = Snapshot();
  EXPECT_TRUE(s.Workflow.SourceMissing);
  EXPECT_EQ(s.Script.Segments.size(), 1u);
  EXPECT_EQ(s.Clips.size(), 1u);
  // Saving (as quitting does) and saving the settings again keep them.
  Must(store->SaveAll(ctx));
  EXPECT_EQ(test::ReadAll(dir + "/script.json"), scriptOnDisk);
  EXPECT_EQ(test::ReadAll(dir + "/clips.json"), clipsOnDisk);
  // These settings still name the path where nothing is. Saving them must not be taken for the
  // choice of another video.
  model::ProjectData renamed = s.Project;
  renamed.Name = "Renamed talk";
  Must(store->SetProject(ctx, renamed));
  s = Snapshot();
  EXPECT_TRUE(s.Workflow.SourceMissing);
  // The identity of the real file must stay stored. If one that stands for a missing file took its
  // place, the next load with the video back would see two different identities and drop the
  // script and clips.
  EXPECT_EQ(s.Workflow.SourceIdentity, identity);
  EXPECT_EQ(s.Clips.size(), 1u);
  EXPECT_EQ(test::ReadAll(dir + "/clips.json"), clipsOnDisk);
  // The flag describes the disk at this start and is worked out again by each load, so it does not
  // belong in the file.
  EXPECT_EQ(test::ReadAll(dir + "/workflow.json").find("sourceMissing"), std::string::npos);

  // Pointing it at a file: only the very video is taken.
  struct Case {
    std::string_view name;
    std::string path;
    std::string_view wantErr;
  };
  const Case cases[] = {
      {"another video", other, "store: the file is not the project's source video"},
      {"no file", tmp / "none.mp4", "store: no such file: "},
      {"relative path", "renamed.mp4",
       "store: project paths must be absolute (source and banner may be empty)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = store->RelocateSource(ctx, c.path);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.wantErr)) << err.Message();
    // A refused path changes nothing, so the user can try again with another one.
    EXPECT_TRUE(Snapshot().Workflow.SourceMissing);
  }
  Must(store->RelocateSource(ctx, moved));
  s = Snapshot();
  EXPECT_FALSE(s.Workflow.SourceMissing);
  EXPECT_EQ(s.Project.VideoPath, moved);
  // Relocating replaces the video's path alone; the name saved while the source was missing is
  // kept.
  EXPECT_EQ(s.Project.Name, "Renamed talk");
  EXPECT_EQ(s.Workflow.SourceIdentity, identity);
  EXPECT_EQ(s.Script.Segments.size(), 1u);
  EXPECT_EQ(s.Clips.size(), 1u);
  // Loads from disk once more, to show that the new path was written and not just held in memory.
  StateSnapshot again = LoadFresh();
  EXPECT_FALSE(again.Workflow.SourceMissing);
  EXPECT_EQ(again.Clips.size(), 1u);
}

// The same video chosen again in the settings finds a missing source too.
TEST_F(Projects, MissingSourceChosenAgainKeepsWhatWasMadeFromIt) {
  const std::string video = tmp.write("v.mp4", "the talk");
  Must(store->SetProject(ctx, Project(video)));
  Must(store->SetScript(ctx, ScriptOf({{"a", 0, 1000, "one"}})));
  const std::string moved = tmp / "found.mp4";
  std::filesystem::rename(video, moved);
  store = NewStore();
  Must(store->LoadProject(ctx, dir));
  model::ProjectData p = Snapshot().Project;
  p.VideoPath = moved;
  Must(store->SetProject(ctx, p));
  StateSnapshot s = Snapshot();
  EXPECT_FALSE(s.Workflow.SourceMissing);
  EXPECT_EQ(s.Script.Segments.size(), 1u);
  // Settings saved from a copy that still names the old place lose nothing.
  p.VideoPath = video;
  Must(store->SetProject(ctx, p));
  s = Snapshot();
  EXPECT_TRUE(s.Workflow.SourceMissing);
  EXPECT_EQ(s.Script.Segments.size(), 1u);
  // Goes back to the found file first, so that the last step is a switch from a source that is
  // present to another one that is present too.
  p.VideoPath = moved;
  Must(store->SetProject(ctx, p));
  EXPECT_FALSE(Snapshot().Workflow.SourceMissing);
  // Another video chosen is another source.
  p.VideoPath = tmp.write("other.mp4", "another talk");
  Must(store->SetProject(ctx, p));
  EXPECT_TRUE(Snapshot().Script.Segments.empty());
}

// A file a load cannot read is kept aside, so that the next change writes a
// new one beside it; a number beyond the range of a double in a member no
// one reads is no reason to.
TEST_F(Projects, UnreadableScriptOrClipsAreKeptAside) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string text;
    std::string_view wantMember;  // empty: the file reads
  };
  // The largest double is about 1.8e308, so each huge number here, down to 1e309, is out of range.
  // In a member the store does not know it is passed over; in a known one decoding fails, and the
  // message names the place, such as [0].startMs.
  const Case cases[] = {
      {"huge number in an unknown member of a clip", "clips.json",
       R"([{"index":0,"startMs":0,"endMs":1000,"status":"pending","later":1e999}])", ""},
      {"huge number in an unknown member of the script", "script.json",
       R"({"segments":[{"id":"a","startMs":0,"endMs":1000,"text":"one","x":-2e400}],"y":[1e309]})",
       ""},
      {"huge number in a clip's range", "clips.json",
       R"([{"index":0,"startMs":1e999,"endMs":1000,"status":"pending"}])", "[0].startMs"},
      {"huge number in a cue's time", "script.json",
       R"({"segments":[{"id":"a","startMs":0,"endMs":1e400,"text":"one"}]})", "segments[0].endMs"},
      {"not JSON", "script.json", "{not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the workflow.json and the kept file of the case before, so each case loads only
    // what it has written.
    std::filesystem::remove_all(dir);
    Put("project.json", Project());
    const std::string path = dir + "/" + std::string(c.file);
    tmp.write("project/" + std::string(c.file), c.text);
    store = NewStore();
    Must(store->LoadProject(ctx, dir));
    StateSnapshot s = Snapshot();
    // wantMember is empty both for files that read and for the one that is not JSON, so the text
    // has to tell these apart.
    const bool reads = c.wantMember.empty() && c.text != "{not json";
    if (reads) {
      EXPECT_TRUE(s.Workflow.SetAside.empty());
      EXPECT_EQ(c.file == "clips.json" ? s.Clips.size() : s.Script.Segments.size(), 1u);
      continue;
    }
    ASSERT_EQ(s.Workflow.SetAside.size(), 1u);
    const model::SetAsideFile& aside = s.Workflow.SetAside[0];
    EXPECT_EQ(aside.File, c.file);
    // The time of the load follows, so only the beginning of the name is fixed.
    EXPECT_TRUE(aside.KeptAs.starts_with(std::string(c.file) + ".unreadable-")) << aside.KeptAs;
    EXPECT_TRUE(aside.Error.starts_with("store: decoding " + path + ": ")) << aside.Error;
    if (!c.wantMember.empty()) {
      EXPECT_TRUE(aside.Error.ends_with("number beyond the range of a double in " +
                                        std::string(c.wantMember)))
          << aside.Error;
    }
    // The file was renamed, not copied, which leaves its name free for the next commit.
    EXPECT_FALSE(test::Exists(path));
    // The next change writes the file anew; the one kept aside stays as it was.
    Must(store->SetScript(ctx, ScriptOf({{"b", 0, 500, "new"}})));
    // Holds for clips.json as well: the change of the script writes the clip list too when its
    // file is not there.
    EXPECT_TRUE(test::Exists(path));
    EXPECT_EQ(test::ReadAll(dir + "/" + aside.KeptAs), c.text);
    // The notice belongs to the load that moved the file. The next one finds a file it can read
    // and has nothing to report.
    EXPECT_TRUE(LoadFresh().Workflow.SetAside.empty());
  }
}

// A project folder copied or moved elsewhere is the project of the folder
// it is opened from: nothing is written into the folder it came from, its
// rendered clips stay current, and the move is told once.
TEST_F(Projects, FolderOpenedElsewhereIsThatFolder) {
  struct Case {
    std::string_view name;
    std::string to;
    bool move;
  };
  // The last case ends in the same folder name as the original, so it is the whole path that
  // decides whether a project has moved.
  const Case cases[] = {
      {"copy", tmp / "copy", false},
      {"move", tmp / "moved", true},
      {"same name on another path", tmp / "elsewhere/project", false},
  };
  const std::string video = tmp.write("v.mp4", "the talk");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/rendered");
    store = NewStore();
    model::ProjectData p = Project(video);
    // Lies inside the project folder, unlike the video, so its path has to move along with the
    // folder.
    p.Banner.ImagePath = tmp.write("project/banner.png", "banner");
    Must(store->SetProject(ctx, p));
    Must(store->SetScript(ctx, ScriptOf({{"a", 0, 1000, "one"}})));
    Must(store->SetClips(ctx, {ClipWith("pending")}));
    Clip done = ClipWith("done", tmp.write("project/rendered/clip_000.mp4", "clip"));
    Must(store->UpdateClip(ctx, done));
    // The render must be current before the folder moves: carry renews only a fingerprint that
    // matched under the old paths.
    ASSERT_FALSE(Snapshot().Clips[0].NeedsRender);
    // From here on the files alone carry the project, as after the program has been closed.
    store.reset();

    // "elsewhere" does not exist yet, and neither the rename nor the copy would make the parent
    // folder.
    std::filesystem::create_directories(std::filesystem::path(c.to).parent_path());
    if (c.move) {
      std::filesystem::rename(dir, c.to);
    } else {
      std::filesystem::copy(dir, c.to, std::filesystem::copy_options::recursive);
    }
    // Stays empty for a move, where no original is left to compare, so the loop over it further
    // down does nothing then.
    std::map<std::string, std::string> original;
    if (!c.move) {
      for (const char* f : {"project.json", "script.json", "clips.json", "workflow.json"}) {
        original[f] = test::ReadAll(dir + "/" + f);
      }
    }

    store = NewStore();
    Must(store->LoadProject(ctx, c.to));
    StateSnapshot s = Snapshot();
    EXPECT_EQ(s.Workflow.MovedFrom, dir);
    EXPECT_EQ(s.Project.OutputDir, c.to);
    EXPECT_EQ(s.Project.VideoPath, video);  // outside the folder: as it was
    EXPECT_EQ(s.Project.Banner.ImagePath, c.to + "/banner.png");
    ASSERT_EQ(s.Clips.size(), 1u);
    // rebase swaps the old folder at the front of the path for the new one and keeps the rest,
    // "/rendered/clip_000.mp4".
    EXPECT_EQ(s.Clips[0].OutputPath, c.to + "/rendered/clip_000.mp4");
    // The fingerprint is computed from the project's settings, whose paths have just changed.
    // Without carry it would no longer match, and a finished clip would have to be rendered again.
    EXPECT_FALSE(s.Clips[0].NeedsRender);
    EXPECT_EQ(s.Clips[0].Status, "done");
    // A change after opening is where a copy could do harm: with the old OutputDir it would write
    // this script into the folder it was copied from.
    Must(store->SetScript(ctx, ScriptOf({{"a", 0, 1000, "one, edited"}})));
    EXPECT_NE(test::ReadAll(c.to + "/script.json").find("one, edited"), std::string::npos);
    for (const auto& [f, bytes] : original) EXPECT_EQ(test::ReadAll(dir + "/" + f), bytes) << f;
    if (c.move) {
      EXPECT_FALSE(test::Exists(dir));
    }

    // Said once: the folder now names itself.
    std::unique_ptr<ProjectStore> fresh = NewStore();
    // project.json in the new folder now has that folder as its OutputDir, so sameFolder holds and
    // rebase is not called.
    Must(fresh->LoadProject(ctx, c.to));
    EXPECT_EQ(Snapshot(*fresh).Workflow.MovedFrom, "");
    EXPECT_EQ(Snapshot(*fresh).Project.OutputDir, c.to);
    std::filesystem::remove_all(c.to);
  }
}

}  // namespace
}  // namespace zelmar::store
