// Cancellation tokens, passed first to every long operation.
//
// A Context ends when it is cancelled, when its deadline passes or when its
// parent ends; it then stays ended with the error that ended it. Derived
// contexts carry the values of their parents. Callbacks registered with
// OnDone run once when the context ends; child processes are killed that way.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace zelmar {

// The fixed errors of an ended context.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A typed key for context values; keys are compared by address, so declare
// each one once (`inline constexpr ContextKey<JobOwner> kJobOwnerKey{"job owner"};`).
template <class T>
struct ContextKey {
  std::string_view name;
};

struct CancelableContext;
class Context;

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

// Removes a callback registered with OnDone.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  // Unregisters the callback. Returns true when it had not started; when it
  // has started on another thread, waits until it has finished, so that
  // nothing it touches is used after Stop returns. Safe to call twice.
  bool Stop();

 private:
  friend class Context;
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The context that never ends and holds no values.
  static Context Background();
  Context() : Context(Background()) {}

  // Whether the context has ended.
  bool Done() const;
  // Success while running; afterwards the error that ended it.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends; returns Err().
  Error Wait() const;
  // Blocks until the context ends or `timeout` passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(findValue(&key));
  }

  // Runs `fn` once when the context ends: on the ending thread, or at once on
  // this thread when it has already ended. A context that can never end
  // (Background and its value children) never runs it.
  CallbackRegistration OnDone(std::function<void()> fn) const;

 private:
  friend struct CancelableContext;
  friend class CancelFunc;
  friend CancelableContext WithCancel(const Context&);
  friend CancelableContext WithDeadline(const Context&, Clock::time_point);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  static Context withValueNode(const Context& parent, const void* key,
                               std::shared_ptr<const void> value);

  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const void* findValue(const void* key) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// Ends its context with ErrCanceled(); later calls do nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend CancelableContext WithCancel(const Context&);
  friend CancelableContext WithDeadline(const Context&, Context::Clock::time_point);
  std::shared_ptr<internal::CancelState> state_;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const Context& parent);
// Also ends with ErrDeadlineExceeded() at `deadline` (or the parent's, if earlier).
CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline);
CancelableContext WithTimeout(const Context& parent, Context::Clock::duration timeout);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::withValueNode(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace zelmar
