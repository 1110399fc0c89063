// Kills a process that commits state after state at random moments and
// checks that the folder always loads as a state it had committed or was
// committing.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "platform/process.h"
#include "store/crash_helper/crash_state.h"
#include "store/testing/test_store.h"

namespace zelmar::store {
namespace {

constexpr int kKills = 200;

// When the helper is ready, from its output; the killer waits for that.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;  // a line not yet complete
  bool ready = false;

  void Feed(std::string_view chunk) {
    std::lock_guard lock(mu);
    pending.append(chunk);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      if (pending.compare(0, nl, "ready") == 0) ready = true;
      pending.erase(0, nl + 1);
    }
    cv.notify_all();
  }
};

// What the helper wrote to its journal before it died: the last commit it
// began and the last it finished.
struct Journal {
  int64_t begun = -1;
  int64_t done = -1;
};

Journal ReadJournal(const std::string& path) {
  Journal j;
  std::string text = test::Exists(path) ? test::ReadAll(path) : "";
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(text.data() + start, nl - start);
    if (line.starts_with("begin ")) j.begun = std::stoll(std::string(line.substr(6)));
    if (line.starts_with("done ")) j.done = std::stoll(std::string(line.substr(5)));
  }
  return j;
}

bool validJSON(const std::string& path) {
  boost::system::error_code ec;
  (void)boost::json::parse(test::ReadAll(path), ec);
  return !ec;
}

class Crash : public test::StoreFixture {};

TEST_F(Crash, KilledCommitsAlwaysLoad) {
  std::mt19937 rng(std::random_device{}());
  int kills = 0;
  int inconsistent = 0;
  int inChange = 0;  // kills that left a change half written
  int64_t lastLoaded = 0;
  const std::string journalPath = tmp / "journal";
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(round);
    Progress progress;
    auto [runCtx, kill] = WithCancel(Context::Background());
    // Mostly once the commits run; sometimes during start-up, which is
    // where an earlier interrupted change gets repaired.
    bool early = rng() % 10 == 0;
    auto delay = std::chrono::microseconds(rng() % (early ? 40000 : 30000));
    std::thread killer([&, kill = kill] {
      std::unique_lock lock(progress.mu);
      if (!early)
        progress.cv.wait_for(lock, std::chrono::seconds(20), [&] { return progress.ready; });
      lock.unlock();
      std::this_thread::sleep_for(delay);
      kill();
    });
    Result<platform::ExitStatus> status = platform::RunProcess(
        runCtx, {ZELMAR_STORE_CRASH_HELPER, {dir, config, journalPath}},
        [&](std::string_view chunk) { progress.Feed(chunk); },
        [](std::string_view chunk) { std::fwrite(chunk.data(), 1, chunk.size(), stderr); });
    killer.join();
    Journal journal = ReadJournal(journalPath);
    ASSERT_FALSE(status) << "the helper ended by itself: " << status->String();
    ASSERT_TRUE(Is(status.error(), ErrCanceled())) << status.error().Message();
    ++kills;

    // Every file the store reads is whole JSON, before and after the load.
    bool consistent = true;
    for (std::string_view name :
         {"project.json", "script.json", "clips.json", "workflow.json", ".commit.json"}) {
      std::string path = dir + "/" + std::string(name);
      if (test::Exists(path) && !validJSON(path)) {
        consistent = false;
        ADD_FAILURE() << name << " is not valid JSON";
      }
    }
    inChange += test::Exists(dir + "/.commit.json");
    std::unique_ptr<ProjectStore> fresh = NewStore();
    Error err = fresh->LoadProject(ctx, dir);
    if (err) {
      ADD_FAILURE() << "load: " << err.Message();
      ++inconsistent;
      continue;
    }
    model::StateSnapshot s = Snapshot(*fresh);
    int64_t k = crashtest::StateOf(s.Project).value_or(-1);
    if (s.HasProject) {
      // A state the helper had committed, or the one it was committing.
      int64_t committed = journal.done >= 0 ? journal.done : lastLoaded;
      bool known = k == committed || (journal.begun > committed && k == journal.begun);
      bool whole = k == 0 || crashtest::HoldsState(k, s);
      if (!known || !whole) {
        consistent = false;
        ADD_FAILURE() << "loaded state " << k << " after begin " << journal.begun << ", done "
                      << journal.done << (whole ? "" : " (mixed files)");
      }
      lastLoaded = k;
    }
    for (std::string_view name : {"project.json", "script.json", "clips.json", "workflow.json"}) {
      if (s.HasProject && !validJSON(dir + "/" + std::string(name))) consistent = false;
    }
    if (test::Exists(dir + "/.commit.json") || !test::TempFilesIn(dir).empty()) {
      consistent = false;
      ADD_FAILURE() << "the load left the folder unsettled";
    }
    if (!consistent) ++inconsistent;
  }
  std::printf(
      "crash test: %d kills, %d inconsistent loads (%d kills interrupted a change), last "
      "state %lld\n",
      kills, inconsistent, inChange, static_cast<long long>(lastLoaded));
  EXPECT_EQ(kills, kKills);
  EXPECT_EQ(inconsistent, 0);
  EXPECT_GT(lastLoaded, 0);
}

}  // namespace
}  // namespace zelmar::store
