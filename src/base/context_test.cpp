/*
 * Checks how contexts end, pass their end on to children, carry values and run callbacks, first on
 * one thread and then across several. The deadline cases use short real timeouts, and the threaded
 * cases set cancelling against registering and stopping callbacks. Ended contexts are compared
 * with the fixed errors through Is.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zelmar {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Ok());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  bool ran = false;
  CallbackRegistration reg = ctx.OnDone([&] { ran = true; });
  // Background has no state to register with, so the registration is empty and Stop has nothing to
  // remove.
  EXPECT_FALSE(reg.Stop());
  EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsItAndItsChildrenWithTheFixedError) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // A value child has no state of its own; it shares that of child and so ends with it.
  Context valued = WithValue(child, ContextKey<int>{"n"}, 1);
  cancel();
  cancel();  // a second cancel changes nothing
  for (const Context* c : {&parent, &child, &valued}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(Is(c->Err(), ErrCanceled()));
    EXPECT_EQ(c->Err().Message(), "context canceled");
  }
  cancelChild();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
}

TEST(Context, ChildEndingLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  Error err = ctx.Wait();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded()));
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  cancel();  // after the deadline, cancelling keeps the first error
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  // One hour is later than the parent's 20 ms, so the child takes the parent's deadline and gets
  // no timer of its own. Its end arrives through the link to the parent.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(Is(child.Wait(), ErrDeadlineExceeded()));
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());  // made from an ended parent
  EXPECT_TRUE(Is(late.Err(), ErrDeadlineExceeded()));
  cancel();
  cancelChild();
  cancelLate();
}

TEST(Context, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  // A deadline already past ends the context inside WithDeadline, so no waiting is needed before
  // this check.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();
}

struct Owner {
  std::string id;
};
inline constexpr ContextKey<Owner> kOwnerKey{"owner"};
// Same type as kOwnerKey but another address, so a lookup with it must not find the owner.
inline constexpr ContextKey<Owner> kOtherKey{"other"};

TEST(Context, ValuesAreFoundByKeyThroughChildren) {
  Context withOwner = WithValue(Context::Background(), kOwnerKey, Owner{"job-1"});
  auto [child, cancel] = WithCancel(withOwner);
  Context shadow = WithValue(child, kOwnerKey, Owner{"job-2"});
  ASSERT_NE(child.Value(kOwnerKey), nullptr);
  // Lookup only goes towards the parents, so the child does not see the value its own child shadow
  // has set.
  EXPECT_EQ(child.Value(kOwnerKey)->id, "job-1");
  EXPECT_EQ(shadow.Value(kOwnerKey)->id, "job-2");
  EXPECT_EQ(child.Value(kOtherKey), nullptr);
  EXPECT_EQ(Context::Background().Value(kOwnerKey), nullptr);
  cancel();
}

TEST(Context, CallbacksRunOnceAndStopPreventsThem) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0;
  int stopped = 0;
  CallbackRegistration a = ctx.OnDone([&] { ++ran; });
  CallbackRegistration b = ctx.OnDone([&] { ++stopped; });
  EXPECT_TRUE(b.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  // The callback has already run and cancel has returned, so Stop reports false without waiting.
  EXPECT_FALSE(a.Stop());
  int late = 0;
  (void)ctx.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  CallbackRegistration reg = ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { cancel(); });
  while (!entered) std::this_thread::yield();
  // The loop above makes sure the callback has started. Without it, Stop could remove the callback
  // first and return true, and finished would stay false.
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished);  // Stop returned only after the callback ended
  canceller.join();
}

TEST(Context, ConcurrentCancelAndChildren) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel] = WithCancel(Context::Background());
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, r = root] {
        for (int k = 0; k < 50; ++k) {
          auto [child, cancelChild] = WithCancel(r);
          // Odd rounds cancel before registering, so OnDone runs the callback at once; even rounds
          // register first. The root may end at any point in between, and each callback must still
          // run exactly once.
          if (k % 2) cancelChild();
          (void)child.OnDone([&] { ++ended; });
          if (k % 2 == 0) cancelChild();
        }
      });
    }
    cancel();
    for (std::thread& t : threads) t.join();
    // 4 threads times 50 children gives 200. Callbacks run by the root's cancel are done when it
    // returns, and the rest when the threads are joined, so the count is final here.
    EXPECT_EQ(ended.load(), 200);
  }
}

}  // namespace
}  // namespace zelmar
