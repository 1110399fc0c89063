// The persist protocol as every commit runs it: each way it can fail leaves
// memory, files and revision as they were.
#include <gtest/gtest.h>

#include "store/internal/persistence.h"
#include "store/testing/test_store.h"

namespace zelmar::store {
namespace {

using test::Op;

class Commit : public test::StoreFixture {
 protected:
  // A project with a script and clips, settled on disk.
  void Settle() {
    Must(store->SetProject(ctx, Project()));
    Must(store->SetScript(ctx, ScriptOf({{"a", 0, 1000, "one"}, {"b", 1000, 2000, "two"}})));
    model::Clip clip;
    clip.Index = 0;
    clip.StartMs = 0;
    clip.EndMs = 2000;
    clip.Status = "pending";
    Must(store->SetClips(ctx, {clip}));
    emitter->Take();
  }

  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> files;
    for (std::string_view name : {"project.json", "script.json", "clips.json", "workflow.json"}) {
      files[std::string(name)] = test::ReadAll(dir + "/" + std::string(name));
    }
    return files;
  }
};

// A rule that fails the first `times` operations matching op and file name.
test::FaultyFileSystem::Rule failing(Op want, std::string name, int times, bool temp = false) {
  auto left = std::make_shared<int>(times);
  return [=](Op op, const std::string& path) {
    bool match =
        op == want && (temp ? test::IsTempOf(path, name) : test::EndsWith(path, "/" + name));
    if (!match || *left == 0) return false;
    --*left;
    return true;
  };
}

TEST_F(Commit, FailuresLeaveTheOldState) {
  struct Case {
    std::string_view name;
    std::function<test::FaultyFileSystem::Rule()> rule;
    std::string_view wantHead;  // the returned error begins so
    std::string_view wantLog;   // a line that must be logged, or empty
    bool recordLeft;            // .commit.json stays for the next load
    bool filesUnchanged;        // the four files hold the old bytes
  };
  const Case cases[] = {
      {"transaction record not written",
       [] { return failing(Op::kWrite, ".commit.json", 1, true); }, "store: writing ", "", false,
       true},
      {"clips.json not written, rollback succeeds",
       [] { return failing(Op::kRename, "clips.json", 1); }, "store: renaming into ", "", false,
       true},
      {"clips.json not written, rollback fails too",
       [] {
         // The new state stops at clips.json, the old one at project.json:
         // the folder holds a mix.
         auto clips = failing(Op::kRename, "clips.json", 1);
         auto step = std::make_shared<int>(0);
         return [clips, step](Op op, const std::string& path) {
           if (*step == 0) {
             if (clips(op, path)) *step = 1;
             return *step == 1;
           }
           if (*step == 1 && op == Op::kRename && test::EndsWith(path, "/project.json")) {
             *step = 2;
             return true;
           }
           return false;
         };
       },
       "store: renaming into ",
       "level=ERROR msg=\"store: rollback deferred to load\" err=\"store: renaming into ", true,
       false},
      {"transaction record not removed", [] { return failing(Op::kRemove, ".commit.json", 1); },
       "store: completing commit: remove ", "", true, true},
      {"transaction record removed but the folder not flushed",
       [] {
         auto removed = std::make_shared<bool>(false);
         return [removed](Op op, const std::string& path) {
           if (op == Op::kRemove && test::EndsWith(path, "/.commit.json")) *removed = true;
           if (op == Op::kSyncDir && *removed) {
             *removed = false;
             return true;
           }
           return false;
         };
       },
       "store: completing commit: sync ", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store = NewStore();
    Settle();
    model::StateSnapshot before = Snapshot();
    std::map<std::string, std::string> filesBefore = Files();
    test::LogCapture log;

    fs.SetRule(c.rule());
    Error err = store->SetScript(ctx, ScriptOf({{"c", 0, 500, "changed"}}));
    fs.SetRule(nullptr);

    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.wantHead)) << err.Message();
    if (!c.wantLog.empty()) {
      EXPECT_EQ(log.Count(c.wantLog), 1);
    }
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(emitter->Take().empty());
    EXPECT_EQ(test::Exists(dir + "/.commit.json"), c.recordLeft);
    if (c.filesUnchanged) {
      EXPECT_EQ(Files(), filesBefore);
    }
    EXPECT_TRUE(test::TempFilesIn(dir).empty());

    // Whatever was left, the next load gives the old state and settles the folder.
    model::StateSnapshot loaded = LoadFresh();
    EXPECT_EQ(loaded.Project, before.Project);
    EXPECT_EQ(loaded.Script, before.Script);
    EXPECT_EQ(loaded.Clips, before.Clips);
    EXPECT_EQ(loaded.Workflow.Revision, before.Workflow.Revision);
    EXPECT_FALSE(test::Exists(dir + "/.commit.json"));
    EXPECT_EQ(Files(), filesBefore);

    // The store goes on committing from its old state.
    Must(store->SetScript(ctx, ScriptOf({{"d", 0, 700, "later"}})));
    EXPECT_EQ(Snapshot().Workflow.Revision, before.Workflow.Revision + 1);
  }
}

// Writing the empty state back would leave a project of zero values, with
// no folder to commit to, where there was none.
TEST_F(Commit, FailedFirstProjectLeavesNoProjectBehind) {
  fs.SetRule(failing(Op::kRename, "clips.json", 1));
  Error err = store->SetProject(ctx, Project());
  fs.SetRule(nullptr);
  ASSERT_TRUE(err);
  EXPECT_FALSE(Snapshot().HasProject);
  for (std::string_view name :
       {"project.json", "script.json", "clips.json", "workflow.json", ".commit.json"}) {
    EXPECT_FALSE(test::Exists(dir + "/" + std::string(name))) << name;
  }
  EXPECT_FALSE(LoadFresh().HasProject);

  // An interrupted first commit is repaired the same way.
  model::StateSnapshot empty;
  Must(internal::WriteJSONAtomic(fs, dir + "/.commit.json", empty));
  Must(internal::WriteJSONAtomic(fs, dir + "/project.json", Project()));
  EXPECT_FALSE(LoadFresh().HasProject);
  EXPECT_FALSE(test::Exists(dir + "/project.json"));
}

TEST_F(Commit, PointerFailureIsOnlyAWarning) {
  Settle();
  uint64_t revision = Snapshot().Workflow.Revision;
  test::LogCapture log;
  fs.SetRule([&](Op, const std::string& path) { return path.starts_with(config); });
  Error err = store->SetScript(ctx, ScriptOf({{"c", 0, 500, "changed"}}));
  fs.SetRule(nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(log.Count("level=WARN msg=\"store: recent-project pointer failed\" err="), 1);
  EXPECT_EQ(Snapshot().Workflow.Revision, revision + 1);
  EXPECT_EQ(Snapshot().Script.Segments[0].Text, "changed");
  EXPECT_EQ(emitter->TakeNames(), (std::vector<std::string>{"script:updated", "workflow:updated"}));
  EXPECT_EQ(LoadFresh().Script.Segments[0].Text, "changed");
}

TEST_F(Commit, SuccessWritesTheFourFilesAndThePointer) {
  Settle();
  model::StateSnapshot s = Snapshot();
  EXPECT_EQ(test::ReadAll(dir + "/project.json"), json::Encode(s.Project));
  EXPECT_EQ(test::ReadAll(dir + "/script.json"), json::Encode(s.Script));
  model::StateSnapshot stored = s;
  for (model::Clip& c : stored.Clips) c.NeedsRender = false;  // as committed, not as computed
  EXPECT_EQ(test::ReadAll(dir + "/clips.json"), json::Encode(stored.Clips));
  EXPECT_EQ(test::ReadAll(dir + "/workflow.json"),
            json::Encode(internal::StoredWorkflow(s.Workflow)));
  EXPECT_FALSE(test::Exists(dir + "/.commit.json"));
  EXPECT_EQ(test::ReadAll(config + "/zelmar/last_project"), dir + "\n");
}

// A change encodes only what it changed, yet every file and the transaction
// record hold exactly the encoding of their state: also when a list changes
// only between never allocated and empty, a number only in its sign, or a
// file was replaced behind the store's back.
TEST_F(Commit, EveryChangeLeavesTheExactEncodingOfItsState) {
  Settle();
  // The state as committed: the clips as stored, not with NeedsRender computed.
  auto asStored = [&](model::StateSnapshot s) {
    s.Clips = store->GetClips(ctx).value();
    return s;
  };
  auto bumpWorkflow = [&] {
    return store->workflowCommit([](model::WorkflowState& w) { w.SourceDurationMs += 1; });
  };
  auto expectExactFiles = [&] {
    model::StateSnapshot s = asStored(Snapshot());
    EXPECT_EQ(test::ReadAll(dir + "/project.json"), json::Encode(s.Project));
    EXPECT_EQ(test::ReadAll(dir + "/script.json"), json::Encode(s.Script));
    EXPECT_EQ(test::ReadAll(dir + "/clips.json"), json::Encode(s.Clips));
    EXPECT_EQ(test::ReadAll(dir + "/workflow.json"),
              json::Encode(internal::StoredWorkflow(s.Workflow)));
  };
  // A change that can never write project.json, nor put it back, leaves its
  // record behind: the state before it, byte for byte. The load repairs it.
  auto expectExactRecord = [&] {
    model::StateSnapshot before = asStored(Snapshot());
    fs.SetRule([](Op op, const std::string& path) {
      return op == Op::kRename && test::EndsWith(path, "/project.json");
    });
    Error err = bumpWorkflow();
    fs.SetRule(nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(test::ReadAll(dir + "/.commit.json"), json::Encode(before));
    EXPECT_EQ(LoadFresh().Script, before.Script);
  };
  struct Step {
    std::string_view name;
    std::function<Error()> change;
  };
  const Step steps[] = {
      {"the workflow alone", bumpWorkflow},
      {"a clip's cues from never allocated to empty",
       [&] {
         json::List<model::Clip> clips = Snapshot().Clips;
         EXPECT_TRUE(clips[0].Segments.IsNil());
         clips[0].Segments = json::List<model::SubtitleSegment>::Empty();
         return store->SetClips(ctx, clips);
       }},
      {"a banner position from 0 to -0",
       [&] {
         model::ProjectData p = Snapshot().Project;
         p.Banner.XPct = 0;
         Must(store->SetProject(ctx, p));
         p.Banner.XPct = -0.0;
         return store->SetProject(ctx, p);
       }},
      {"the script",
       [&] {
         return store->SetScript(ctx, ScriptOf({{"a", 0, 1000, "one, again"}}));
       }},
      {"clips.json replaced by someone else, then the workflow",
       [&] {
         Must(internal::WriteJSONAtomic(fs, dir + "/clips.json", json::List<model::Clip>()));
         return bumpWorkflow();
       }},
      {"two clips more",
       [&] {
         json::List<model::Clip> clips = store->GetClips(ctx).value();
         for (int64_t i = 1; i <= 2; ++i) {
           model::Clip c = clips[0];
           c.Index = i;
           c.Error = "quoted \"" + std::to_string(i) + "\"";
           clips.push_back(c);
         }
         return store->SetClips(ctx, clips);
       }},
      {"the middle clip alone",
       [&] {
         model::Clip c = store->GetClips(ctx).value()[1];
         c.Status = "failed";
         c.Error = "longer than it was before, with a line\nbreak";
         return store->UpdateClip(ctx, c);
       }},
      {"the middle clip given as it is",
       [&] { return store->UpdateClip(ctx, store->GetClips(ctx).value()[1]); }},
      {"a clip's range and cues",
       [&] {
         Must(store->workflowCommit([](model::WorkflowState& w) { w.SourceDurationMs = 10000; }));
         return store->UpdateClipContent(ctx, 2, {500, 1500, {{"a", 0, 1000, "one, edited"}}});
       }},
      {"clips.json replaced by someone else, then one clip",
       [&] {
         Must(internal::WriteJSONAtomic(fs, dir + "/clips.json", json::List<model::Clip>()));
         model::Clip c = store->GetClips(ctx).value()[0];
         c.Error = "again";
         return store->UpdateClip(ctx, c);
       }},
      {"the clips to never allocated", [&] { return store->SetClips(ctx, {}); }},
      {"the clips from never allocated to empty",
       [&] { return store->SetClips(ctx, json::List<model::Clip>::Empty()); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The change follows a complete one, so what it did not change is at hand.
    Must(bumpWorkflow());
    Must(step.change());
    expectExactFiles();
    expectExactRecord();
  }
}

TEST_F(Commit, InterruptedChangeIsRepairedOnLoad) {
  Settle();
  model::StateSnapshot before = Snapshot();
  // The process died after writing the record and half the new state.
  model::StateSnapshot recorded = before;
  Must(internal::WriteJSONAtomic(fs, dir + "/.commit.json", recorded));
  model::StateSnapshot half = before;
  half.Project.Name = "half written";
  half.Script = ScriptOf({{"z", 0, 10, "new"}});
  Must(internal::WriteJSONAtomic(fs, dir + "/project.json", half.Project));
  Must(internal::WriteJSONAtomic(fs, dir + "/script.json", half.Script));
  tmp.write("project/.clips.json.tmp-deadbeef", "{\"trunc");

  model::StateSnapshot loaded = LoadFresh();
  EXPECT_EQ(loaded.Project, before.Project);
  EXPECT_EQ(loaded.Script, before.Script);
  EXPECT_EQ(loaded.Clips, before.Clips);
  EXPECT_FALSE(test::Exists(dir + "/.commit.json"));
  EXPECT_EQ(test::ReadAll(dir + "/project.json"), json::Encode(before.Project));
  EXPECT_TRUE(test::TempFilesIn(dir).empty());
}

TEST_F(Commit, RepairFailuresEndTheLoad) {
  Settle();
  Must(internal::WriteJSONAtomic(fs, dir + "/.commit.json", Snapshot()));
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    test::FaultyFileSystem::Rule rule;
    std::string_view wantHead;
  };
  const Case cases[] = {
      {"record unreadable", [] {}, failing(Op::kRead, ".commit.json", 1), "store: reading "},
      {"record not JSON", [&] { tmp.write("project/.commit.json", "{"); }, nullptr,
       "store: decoding "},
      {"state not written back", [] {}, failing(Op::kRename, "script.json", 1),
       "store: renaming into "},
      {"record not removed", [] {}, failing(Op::kRemove, ".commit.json", 1), "remove "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Must(internal::WriteJSONAtomic(fs, dir + "/.commit.json", Snapshot()));
    c.arrange();
    std::unique_ptr<ProjectStore> fresh = NewStore();
    fs.SetRule(c.rule);
    Error err = fresh->LoadProject(ctx, dir);
    fs.SetRule(nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.wantHead)) << err.Message();
    EXPECT_FALSE(Snapshot(*fresh).HasProject);
    EXPECT_TRUE(test::Exists(dir + "/.commit.json"));
  }
}

}  // namespace
}  // namespace zelmar::store
