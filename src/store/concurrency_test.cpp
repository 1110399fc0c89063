// Changes from several threads, readers beside them: run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <thread>

#include "store/crash_helper/crash_state.h"
#include "store/testing/test_store.h"

namespace zelmar::store {
namespace {

// Both ApplyState and its counterpart HoldsState work from k alone, so a test can commit state k
// on one thread and recognise it whole on another.
class Concurrency : public test::StoreFixture {
 protected:
  Error Commit(int64_t k) {
    return store->commit(ctx, {"project:updated"}, [k](model::StateSnapshot& w) {
      crashtest::ApplyState(k, w);
      return Error();
    });
  }
};

TEST_F(Concurrency, CommitsFromTwoThreadsAreSerialisedAndTheirEventsNeverInterleave) {
  Must(store->SetProject(ctx, model::DefaultProjectData(dir)));
  // Drops the events of SetProject, which took revision 1, so the list checked below starts with
  // the first commit's, at revision 2.
  emitter->Take();
  constexpr int kPerThread = 15;
  std::atomic<int> failures{0};
  auto worker = [&](int64_t base) {
    for (int i = 0; i < kPerThread; ++i) {
      if (Commit(base + i)) ++failures;
    }
  };
  // The bases keep the states apart: one thread commits 1000 to 1014, the other 2000 to 2014.
  std::thread a(worker, 1000);
  std::thread b(worker, 2000);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Snapshot().Workflow.Revision, 1u + 2 * kPerThread);

  // Each commit's events come together, in order, all with one revision, and
  // revisions rise by one from change to change.
  std::vector<test::Event> events = emitter->Take();
  uint64_t want = 2;
  size_t i = 0;
  while (i < events.size()) {
    SCOPED_TRACE(i);
    ASSERT_EQ(events[i].name, "project:updated");
    uint64_t r = boost::json::parse(events[i].payload).at("revision").to_number<uint64_t>();
    EXPECT_EQ(r, want);
    // A group opens with project:updated and closes at the next workflow:updated. A second
    // project:updated before that would mean two commits had mixed.
    size_t j = i + 1;
    for (; j < events.size(); ++j) {
      EXPECT_EQ(boost::json::parse(events[j].payload).at("revision").to_number<uint64_t>(), r);
      if (events[j].name == "workflow:updated") break;
      EXPECT_NE(events[j].name, "project:updated");
    }
    // Running off the end means the last group never got its workflow:updated.
    ASSERT_LT(j, events.size());
    i = j + 1;
    ++want;
  }
  // With 30 commits the groups carry revisions 2 to 31, which leaves want at 32.
  EXPECT_EQ(want, 2u + 2 * kPerThread);
}

TEST_F(Concurrency, ReadersSeeWholeStates) {
  Must(store->SetProject(ctx, model::DefaultProjectData(dir)));
  // StateOf needs a "crash-" name, so a state must be committed before the readers start or they
  // would count the default project as torn.
  Must(Commit(1));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  auto reader = [&] {
    while (!stop.load()) {
      model::StateSnapshot s = Snapshot();
      std::optional<int64_t> k = crashtest::StateOf(s.Project);
      // The name gives k; script, clips and source duration must then match that same k, so parts
      // from two commits count as torn.
      if (!k || !crashtest::HoldsState(*k, s)) ++torn;
      // The single-part reads agree with some whole state too.
      model::Script script = store->GetScript(ctx).value();
      // ApplyState writes k % 7 + 1 segments, so even k = 7 has one and an empty script matches no
      // committed state.
      if (script.Segments.empty()) ++torn;
      ++reads;
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);
  for (int64_t k = 2; k < 30; ++k) Must(Commit(k));
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0);
  // With no reads, torn would stay zero without anything having been checked.
  EXPECT_GT(reads.load(), 0);
}

TEST_F(Concurrency, LoadsAndResetsBesideCommits) {
  Must(store->SetProject(ctx, model::DefaultProjectData(dir)));
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) {
      store->LoadProject(ctx, dir).IgnoreError();
      store->SaveAll(ctx).IgnoreError();
    }
  });
  uint64_t last = 0;
  for (int64_t k = 1; k < 20; ++k) {
    Must(Commit(k));
    uint64_t r = Snapshot().Workflow.Revision;
    // Asks only for growth, not steps of one, because the other thread's loads and saves run in
    // between.
    EXPECT_GT(r, last);
    last = r;
  }
  stop = true;
  other.join();
  // Revisions only grew, whatever interleaved.
  uint64_t prev = 0;
  for (const test::Event& e : emitter->Take()) {
    // Events of one commit share a revision, so the strict comparison below works only on one
    // event per change.
    if (e.name != "workflow:updated") continue;
    uint64_t r = boost::json::parse(e.payload).at("revision").to_number<uint64_t>();
    EXPECT_GT(r, prev);
    prev = r;
  }
}

}  // namespace
}  // namespace zelmar::store
