// Several stores (as several processes would) working on one project
// folder: the folder locks, and commits that take in what the others wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "store/folder_lock.h"
#include "store/testing/test_pipeline.h"

namespace zelmar::store {
namespace {

using namespace std::chrono_literals;

class SharedFolder : public test::PipelineFixture {
 protected:
  // A second store over the same collaborators, as another process would
  // have, with the folder loaded as it is now.
  std::unique_ptr<ProjectStore> Other(std::shared_ptr<test::EventLog> log,
                                      OtherRenders others = OtherRenders::kWait) {
    Deps deps;
    deps.OtherRenders = others;
    deps.Emitter = std::move(log);
    deps.ProjectRoot = root;
    deps.Renderer = renderer;
    deps.Splitter = splitter;
    deps.ConfigDir = config;
    std::unique_ptr<ProjectStore> s = internal::ProjectStoreImpl::New(std::move(deps), &fs);
    Error err = s->LoadProject(ctx, dir);
    EXPECT_FALSE(err) << err.Message();
    return s;
  }

  // Renders clip `index` with `s` and waits for the job's end.
  void RenderClip(ProjectStore& s, test::EventLog& log, int64_t index) {
    size_t before = log.Count("job:done");
    Must(s.StartRenderClip(ctx, index));
    ASSERT_TRUE(log.WaitCount("job:done", before + 1));
    for (int i = 0; i < 2000 && Snapshot(s).Workflow.Phase == model::kPhaseWorking; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }

  static uint64_t StoredRevision(const model::StateSnapshot& s) { return s.Workflow.Revision; }
};

TEST_F(SharedFolder, StoresOnOneFolderKeepEachOthersResults) {
  WithClips();
  auto otherLog = std::make_shared<test::EventLog>();
  // Loaded while no clip is rendered; it never reloads.
  std::unique_ptr<ProjectStore> other = Other(otherLog);

  RenderClip(*store, *events, 0);
  RenderClip(*other, *otherLog, 1);
  model::StateSnapshot disk = LoadFresh();
  ASSERT_EQ(disk.Clips.size(), 3u);
  EXPECT_EQ(disk.Clips[0].Status, model::kClipDone);
  EXPECT_EQ(disk.Clips[1].Status, model::kClipDone);
  EXPECT_EQ(disk.Clips[2].Status, model::kClipPending);
  EXPECT_FALSE(disk.Clips[0].NeedsRender);
  EXPECT_FALSE(disk.Clips[1].NeedsRender);
  // The other store now holds the first store's result too, and told its
  // listeners with every state event of one revision.
  EXPECT_EQ(Snapshot(*other).Clips[0].Status, model::kClipDone);
  uint64_t seen = 0;
  for (const test::Parsed& e : otherLog->All()) {
    if (e.name == "clips:updated" && e.data.at("data").at(0).at("status") == "done") {
      seen = e.data.at("revision").to_number<uint64_t>();
      break;
    }
  }
  EXPECT_GT(seen, 0u) << "no clips:updated carried the first store's clip";

  // A save from the first store, which has not seen clip 1 rendered, does
  // not put it back to pending; neither does the first store's next change.
  Must(store->SaveAll(ctx));
  EXPECT_EQ(LoadFresh().Clips[1].Status, model::kClipDone);
  RenderClip(*store, *events, 2);
  disk = LoadFresh();
  for (const model::Clip& c : disk.Clips) {
    SCOPED_TRACE(c.Index);
    EXPECT_EQ(c.Status, model::kClipDone);
    EXPECT_FALSE(c.NeedsRender);
  }
  // Each clip was rendered once, by one store.
  EXPECT_EQ(renderer->Rendered(), (std::vector<int64_t>{0, 1, 2}));
  // Revisions grew across both stores.
  EXPECT_GT(StoredRevision(disk), StoredRevision(Snapshot(*other)));
  EXPECT_EQ(Snapshot(*store).Workflow.Revision, StoredRevision(disk));
}

// Another process renders clip 1 (it holds the clip's lock): an
// application refuses to start a render and says why; once the lock is
// free it renders.
TEST_F(SharedFolder, AnApplicationRefusesToRenderWhileAnotherProcessRenders) {
  WithClips();
  auto appLog = std::make_shared<test::EventLog>();
  std::unique_ptr<ProjectStore> app = Other(appLog, OtherRenders::kRefuse);
  Result<FolderLock> held = FolderLock::Acquire(ctx, ClipLockPath(dir, 1));
  ASSERT_TRUE(held && held->Held());
  const std::function<Error()> launches[] = {
      [&] { return app->StartStage(ctx, std::string(model::kStageRendering)); },
      [&] { return app->StartRenderClip(ctx, 0); },
      [&] {
        Result<std::string> run = app->StartPipeline(ctx);
        return run ? Error() : run.error();
      },
  };
  for (const auto& launch : launches) {
    Error err = launch();
    EXPECT_TRUE(Is(err, ErrRenderingElsewhere())) << err.Message();
    EXPECT_EQ(err.Message(), "store: another process is rendering this project");
    EXPECT_NE(Snapshot(*app).Workflow.Phase, model::kPhaseWorking);
  }
  EXPECT_TRUE(renderer->Rendered().empty());
  held->Release();
  RenderClip(*app, *appLog, 0);
  EXPECT_EQ(renderer->Rendered(), (std::vector<int64_t>{0}));
}

// A whole render waits for the lock of a clip another process renders, and
// takes that clip as the other process stored it: rendered meanwhile, it is
// not rendered again.
TEST_F(SharedFolder, AWholeRenderWaitsForAClipAnotherProcessRendersAndTakesItsResult) {
  WithClips();
  auto otherLog = std::make_shared<test::EventLog>();
  std::unique_ptr<ProjectStore> other = Other(otherLog);
  Result<FolderLock> held = FolderLock::Acquire(ctx, ClipLockPath(dir, 1));
  ASSERT_TRUE(held && held->Held());
  const std::string job = [&] {
    Must(store->StartStage(ctx, std::string(model::kStageRendering)));
    return Snapshot().Workflow.JobID;
  }();
  // Clip 0 is done, and clip 1 waits for its lock (the test renderer
  // renders one clip after another).
  for (int i = 0; i < 2000 && renderer->Rendered().empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(renderer->Rendered(), (std::vector<int64_t>{0}));
  // The holder renders clip 1 and stores it, then lets go.
  model::Clip c = Snapshot(*other).Clips[1];
  c.Status = std::string(model::kClipDone);
  c.OutputPath = tmp.write("clip-1-elsewhere.mp4", "rendered elsewhere");
  Must(other->UpdateClip(ctx, c));
  held->Release();
  ASSERT_TRUE(events->WaitTerminal(job));
  EXPECT_EQ(renderer->Rendered(), (std::vector<int64_t>{0, 2}));
  model::StateSnapshot disk = LoadFresh();
  for (const model::Clip& clip : disk.Clips) {
    SCOPED_TRACE(clip.Index);
    EXPECT_EQ(clip.Status, model::kClipDone);
    EXPECT_EQ(clip.OutputVersion, 1u);
    EXPECT_FALSE(clip.NeedsRender);
  }
  EXPECT_EQ(disk.Clips[1].OutputPath, c.OutputPath);
}

TEST_F(SharedFolder, ConcurrentCommitsFromManyStoresAreNeverLost) {
  Ready();
  constexpr int kStores = 6;
  constexpr int kRounds = 15;
  json::List<model::Clip> clips = json::List<model::Clip>::Empty();
  for (int i = 0; i < kStores; ++i) {
    model::Clip c;
    c.Index = i;
    c.StartMs = i * 1000;
    c.EndMs = c.StartMs + 1000;
    c.Status = std::string(model::kClipPending);
    clips.push_back(c);
  }
  Must(store->SetClips(ctx, clips));
  const uint64_t start = StoredRevision(LoadFresh());

  std::vector<std::unique_ptr<ProjectStore>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(Other(std::make_shared<test::EventLog>()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 1; round <= kRounds; ++round) {
        model::Clip c = clips[static_cast<size_t>(i)];
        c.Status = std::string(model::kClipFailed);
        c.Error = "round " + std::to_string(round);
        Error err = stores[static_cast<size_t>(i)]->UpdateClip(ctx, c);
        EXPECT_FALSE(err) << err.Message();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  model::StateSnapshot disk = LoadFresh();
  ASSERT_EQ(disk.Clips.size(), static_cast<size_t>(kStores));
  for (const model::Clip& c : disk.Clips) {
    SCOPED_TRACE(c.Index);
    EXPECT_EQ(c.Error, "round " + std::to_string(kRounds));
  }
  // One revision per commit: no commit was made over a state it had not seen.
  EXPECT_EQ(StoredRevision(disk), start + kStores * kRounds);
  EXPECT_FALSE(test::Exists(dir + "/.commit.json"));
  EXPECT_TRUE(test::TempFilesIn(dir).empty());
}

TEST_F(SharedFolder, AJobKeepsRunningWhileItsStoreTakesInOtherCommits) {
  WithClips();
  renderer->blockOn = 1;
  auto otherLog = std::make_shared<test::EventLog>();
  std::unique_ptr<ProjectStore> other = Other(otherLog);
  Must(other->StartRenderClip(ctx, 1));
  CancelableContext limit = WithTimeout(ctx, 20s);
  ASSERT_TRUE(renderer->started->Wait(limit.ctx));
  const std::string job = Snapshot(*other).Workflow.JobID;

  // Meanwhile the first store renders clip 0; the blocked job's store sees
  // that at its next commit, its cancellation, and keeps its own job.
  RenderClip(*store, *events, 0);
  Must(other->CancelJob(ctx));
  ASSERT_TRUE(otherLog->WaitTerminal(job));
  model::StateSnapshot disk = LoadFresh();
  EXPECT_EQ(disk.Clips[0].Status, model::kClipDone);
  EXPECT_EQ(disk.Clips[1].Status, model::kClipFailed);
  EXPECT_EQ(disk.Clips[1].Error, "context canceled");
  EXPECT_TRUE(disk.Workflow.Rendering.Reached);
  bool cancelled = false;
  for (const test::Parsed& e : otherLog->All()) {
    if (e.name == "job:cancelled") cancelled = test::Text(e.data, "jobID") == job;
  }
  EXPECT_TRUE(cancelled);
}

TEST(FolderLock, ExcludesOtherHoldersUntilReleased) {
  testsupport::TestFolder tmp;
  const std::string folder = tmp / "project";
  const std::string path = ClipLockPath(folder, 3);

  Result<FolderLock> held = FolderLock::Acquire(Context::Background(), path);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_TRUE(held->Held());
  // Another clip's lock and the commit lock are free.
  for (const std::string& free : {ClipLockPath(folder, 4), CommitLockPath(folder)}) {
    SCOPED_TRACE(free);
    Result<FolderLock> lock = FolderLock::TryAcquire(free);
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_TRUE(lock->Held());
  }

  Result<FolderLock> second = FolderLock::TryAcquire(path);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->Held());
  CancelableContext limit = WithTimeout(Context::Background(), 30ms);
  Result<FolderLock> waited = FolderLock::Acquire(limit.ctx, path);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded())) << waited.error().Message();

  // Another process is kept out as well, and gets the lock once it is let go.
  auto childHolds = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      Result<FolderLock> lock = FolderLock::TryAcquire(path);
      ::_exit(!lock ? 2 : lock->Held() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(childHolds(), 0);
  held->Release();
  EXPECT_FALSE(held->Held());
  EXPECT_EQ(childHolds(), 1);

  Result<FolderLock> after = FolderLock::Acquire(Context::Background(), path);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->Held());

  // A folder that cannot be made is an error, not a lock.
  std::ofstream(tmp / "file") << "x";
  Result<FolderLock> bad = FolderLock::TryAcquire(CommitLockPath(tmp / "file"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("store: locking ")) << bad.error().Message();
}

}  // namespace
}  // namespace zelmar::store
