/*
 * Implements contexts as immutable nodes linked to their parents, with the part that changes kept
 * in a CancelState. A value node shares its parent's state, while WithCancel and WithDeadline make
 * a new one and register a callback on the parent that ends it. Explicit cancels, timer threads
 * and parents all end a state through CancelState::cancel, where the first caller wins. The
 * state's mutex orders registering, ending and stopping, and callbacks run with it released.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zelmar {

const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

namespace internal {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::optional<Context::Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;                                            // guarded by mu
  // Keyed by increasing id, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t nextID = 1;                                  // guarded by mu
  bool firing = false;                                  // guarded by mu
  std::thread::id firingThread;                         // guarded by mu

  // The registration with the parent, removed once this state ends.
  CallbackRegistration parentLink;  // guarded by mu

  void cancel(const Error& cause) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      // The first cause stays: a cancel after the deadline, or a parent ending later, changes
      // nothing.
      if (done.load()) return;
      err = cause;
      run.swap(callbacks);
      firing = true;
      firingThread = std::this_thread::get_id();
      // Set last and under mu, so whoever sees done and then takes the lock finds err filled in,
      // and a waiter cannot miss the change between its check and its sleep.
      done.store(true);
    }
    cv.notify_all();
    // Runs without mu, so a callback may itself call Err, OnDone or Stop on this context without
    // deadlocking.
    for (auto& [id, fn] : run) fn();
    CallbackRegistration link;
    {
      std::lock_guard lock(mu);
      firing = false;
      link = std::move(parentLink);
    }
    // The first notify wakes those waiting for the end; this one wakes Stop calls waiting for
    // firing to clear.
    cv.notify_all();
    link.Stop();
  }
};

struct ContextNode {
  std::shared_ptr<CancelState> state;  // null: never ends
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

bool CallbackRegistration::Stop() {
  std::shared_ptr<CancelState> state = state_.lock();
  state_.reset();
  if (!state) return false;
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id_) > 0) return true;
  // A callback that stops a registration of its own context is on the firing thread; waiting there
  // would wait for itself. Other threads wait for the whole batch of callbacks, not just for this
  // one.
  if (state->firing && state->firingThread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return !state->firing; });
  }
  return false;
}

Context Context::Background() {
  static const std::shared_ptr<const ContextNode> root = std::make_shared<const ContextNode>();
  return Context(root);
}

bool Context::Done() const {
  return node_->state && node_->state->done.load();
}

Error Context::Err() const {
  if (!node_->state || !node_->state->done.load()) return Error();
  std::lock_guard lock(node_->state->mu);
  return node_->state->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!node_->state) return std::nullopt;
  return node_->state->deadline;
}

Error Context::Wait() const {
  if (!node_->state) {
    // Never ends: block for good, as the caller asked.
    std::mutex mu;
    std::unique_lock lock(mu);
    std::condition_variable cv;
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(node_->state->mu);
  node_->state->cv.wait(lock, [&] { return node_->state->done.load(); });
  return node_->state->err;
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!node_->state) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(node_->state->mu);
  return node_->state->cv.wait_for(lock, timeout, [&] { return node_->state->done.load(); });
}

const void* Context::findValue(const void* key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    // The search starts at the newest node, so a value set on a child hides one set under the same
    // key further up.
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

CallbackRegistration Context::OnDone(std::function<void()> fn) const {
  CallbackRegistration reg;
  const std::shared_ptr<CancelState>& state = node_->state;
  if (!state) return reg;
  {
    std::lock_guard lock(state->mu);
    // Tested under mu so that no callback is lost: either it is in the map before cancel takes the
    // map, or done is already seen here and it runs below.
    if (!state->done.load()) {
      reg.state_ = state;
      reg.id_ = state->nextID++;
      state->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context Context::withValueNode(const Context& parent, const void* key,
                               std::shared_ptr<const void> value) {
  auto node = std::make_shared<ContextNode>();
  node->state = parent.node_->state;
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(ErrCanceled());
}

CancelableContext WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto state = std::make_shared<CancelState>();
  std::optional<Context::Clock::time_point> parentDeadline = parent.Deadline();
  // The child needs its own timer only when it would end before the parent. With an equal or later
  // deadline, or max() from WithCancel, it reports the parent's deadline and is ended through the
  // link.
  bool own = deadline != Context::Clock::time_point::max() &&
             (!parentDeadline || deadline < *parentDeadline);
  state->deadline = own ? std::optional(deadline) : parentDeadline;

  auto node = std::make_shared<ContextNode>();
  node->state = state;
  node->parent = parent.node_;

  CancelableContext out{Context(node), CancelFunc()};
  out.cancel.state_ = state;

  // End with the parent. The link holds the child weakly, so a parent that
  // lives long does not keep ended children alive.
  if (parent.node_->state) {
    std::weak_ptr<CancelState> weakChild = state;
    // Weak as well, because the parent's state owns this callback and a strong pointer would make
    // it keep itself alive.
    std::weak_ptr<CancelState> weakParent = parent.node_->state;
    CallbackRegistration link = parent.OnDone([weakChild, weakParent] {
      std::shared_ptr<CancelState> child = weakChild.lock();
      std::shared_ptr<CancelState> p = weakParent.lock();
      if (!child || !p) return;
      Error cause;
      {
        std::lock_guard lock(p->mu);
        cause = p->err;
      }
      // The child takes the parent's error, so a parent that timed out gives its children the
      // deadline error, not the cancel one.
      child->cancel(cause);
    });
    // The parent may end on another thread while the link is being made.
    std::unique_lock lock(state->mu);
    if (!state->done.load()) {
      state->parentLink = std::move(link);
    } else {
      // Stop may wait for the parent's running callbacks, and one of them may need this mutex to
      // cancel the child, so it is released first.
      lock.unlock();
      link.Stop();
    }
  }

  if (own && !state->done.load()) {
    if (deadline <= Context::Clock::now()) {
      state->cancel(ErrDeadlineExceeded());
    } else {
      // The timer holds the state until the deadline or the end, whichever is first.
      std::thread([state, deadline] {
        std::unique_lock lock(state->mu);
        bool ended = state->cv.wait_until(lock, deadline, [&] { return state->done.load(); });
        // cancel locks mu itself, so the lock must be dropped before calling it. If another cancel
        // gets in between, its error stays.
        lock.unlock();
        if (!ended) state->cancel(ErrDeadlineExceeded());
      }).detach();
    }
  }
  return out;
}

CancelableContext WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace zelmar
