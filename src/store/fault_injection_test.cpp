// Fails the Nth file operation of a commit, and of a repairing load, for
// every N until the operation completes: once, and from then on for good.
// After each, memory holds the old state exactly when an error came back,
// and the next load of the folder gives exactly the old or the new state.
#include <gtest/gtest.h>

#include <cstdio>

#include "store/crash_helper/crash_state.h"
#include "store/internal/persistence.h"
#include "store/testing/test_store.h"

namespace zelmar::store {
namespace {

enum class Mode { kOnce, kFromThenOn };

// The parts of a state that a commit stores (the revision is checked apart).
struct Stored {
  bool hasProject = false;
  model::ProjectData project;
  model::Script script;
  json::List<model::Clip> clips;
  model::WorkflowState workflow;
  bool operator==(const Stored&) const = default;
};

Stored storedOf(model::StateSnapshot s) {
  s.Workflow.Revision = 0;
  return {s.HasProject, s.Project, s.Script, s.Clips, s.Workflow};
}

class FaultInjection : public test::StoreFixture {
 protected:
  // Puts the settled state k=1 in the folder and returns it.
  Stored Settle() {
    fs.SetRule(nullptr);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store = NewStore();
    Must(store->SetProject(ctx, model::DefaultProjectData(dir)));
    Must(Commit(*store, 1));
    return storedOf(Snapshot());
  }

  Error Commit(internal::ProjectStoreImpl& s, int64_t k) {
    return s.commit(ctx, {"project:updated"}, [k](model::StateSnapshot& w) {
      crashtest::ApplyState(k, w);
      return Error();
    });
  }

  // Fails operation `n` (counted from 1 after the call) in `mode`.
  void FailAt(int n, Mode mode) {
    auto seen = std::make_shared<int>(0);
    fs.SetRule([seen, n, mode](test::Op, const std::string&) {
      ++*seen;
      return mode == Mode::kOnce ? *seen == n : *seen >= n;
    });
  }

  std::optional<Stored> LoadClean() {
    fs.SetRule(nullptr);
    std::unique_ptr<ProjectStore> fresh = NewStore();
    if (Error err = fresh->LoadProject(ctx, dir)) {
      ADD_FAILURE() << "load: " << err.Message();
      return std::nullopt;
    }
    if (test::Exists(dir + "/.commit.json") || !test::TempFilesIn(dir).empty()) {
      ADD_FAILURE() << "the load left the folder unsettled";
      return std::nullopt;
    }
    return storedOf(Snapshot(*fresh));
  }
};

// Where the change under test starts: the settled state k=1 (going to
// k=2), or an empty folder (getting its first project).
enum class Start { kSettled, kEmptyFolder };

TEST_F(FaultInjection, EveryOperationOfACommit) {
  int tried = 0;
  int bad = 0;
  for (Start start : {Start::kSettled, Start::kEmptyFolder}) {
    auto arrange = [&] {
      if (start == Start::kSettled) return Settle();
      fs.SetRule(nullptr);
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      store = NewStore();
      return storedOf(Snapshot());
    };
    auto change = [&] {
      if (start == Start::kSettled) return Commit(*store, 2);
      model::ProjectData p = model::DefaultProjectData(dir);
      p.Name = "first";
      return store->SetProject(ctx, p);
    };
    Stored oldState = arrange();
    Must(change());
    Stored newState = storedOf(Snapshot());
    ASSERT_NE(oldState, newState);

    for (Mode mode : {Mode::kOnce, Mode::kFromThenOn}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(testing::Message()
                     << "operation " << n << (mode == Mode::kOnce ? " once" : " on")
                     << (start == Start::kSettled ? "" : " from an empty folder"));
        arrange();
        uint64_t revision = Snapshot().Workflow.Revision;
        emitter->Take();
        FailAt(n, mode);
        int before = fs.Count();
        Error err = change();
        int used = fs.Count() - before;
        fs.SetRule(nullptr);
        if (used < n) {
          // Nothing failed: the commit is complete and there is no further N.
          ASSERT_FALSE(err) << err.Message();
          break;
        }
        ++tried;
        bool ok = true;
        Stored memory = storedOf(Snapshot());
        if (err) {
          ok = ok && memory == oldState && Snapshot().Workflow.Revision == revision &&
               emitter->Take().empty();
        } else {
          ok = ok && memory == newState && Snapshot().Workflow.Revision == revision + 1;
        }
        std::optional<Stored> loaded = LoadClean();
        ok = ok && loaded && (*loaded == oldState || *loaded == newState);
        // A commit that reported success must have reached the disk.
        ok = ok && (err || *loaded == newState);
        if (!ok) {
          ++bad;
          ADD_FAILURE() << "bad outcome; error: " << err.Message();
        }
      }
    }
  }
  std::printf("fault injection (commit): %d failing operations tried, %d left a bad state\n", tried,
              bad);
  EXPECT_GT(tried, 40);
  EXPECT_EQ(bad, 0);
}

TEST_F(FaultInjection, EveryOperationOfARepairingLoad) {
  Stored oldState = Settle();
  Must(Commit(*store, 2));
  Stored newState = storedOf(Snapshot());
  // An interrupted change from the old state to the new one: the record
  // and half the new files.
  auto interrupted = [&] {
    Settle();
    model::StateSnapshot prev = Snapshot();
    model::StateSnapshot next = prev;
    crashtest::ApplyState(2, next);
    Must(internal::WriteJSONAtomic(fs, dir + "/.commit.json", prev));
    Must(internal::WriteJSONAtomic(fs, dir + "/project.json", next.Project));
    Must(internal::WriteJSONAtomic(fs, dir + "/script.json", next.Script));
  };

  int tried = 0;
  int bad = 0;
  for (Mode mode : {Mode::kOnce, Mode::kFromThenOn}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(testing::Message()
                   << "operation " << n << (mode == Mode::kOnce ? " once" : " on"));
      interrupted();
      std::unique_ptr<ProjectStore> loader = NewStore();
      FailAt(n, mode);
      int before = fs.Count();
      Error err = loader->LoadProject(ctx, dir);
      int used = fs.Count() - before;
      fs.SetRule(nullptr);
      if (used < n) {
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(storedOf(Snapshot(*loader)), oldState);
        break;
      }
      ++tried;
      bool ok = err ? !Snapshot(*loader).HasProject : storedOf(Snapshot(*loader)) == oldState;
      std::optional<Stored> loaded = LoadClean();
      ok = ok && loaded && *loaded == oldState;
      if (!ok) {
        ++bad;
        ADD_FAILURE() << "bad outcome; error: " << err.Message();
      }
    }
  }
  (void)newState;
  std::printf("fault injection (load): %d failing operations tried, %d left a bad state\n", tried,
              bad);
  EXPECT_GT(tried, 5);
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace zelmar::store
