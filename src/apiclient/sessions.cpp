/*
 * Keeps one sign-in alive: it signs in, renews an expired or refused token in the background, and
 * signs out, while a separate thread makes the calls of the credentials store. Sign-in, sign-out
 * and cancellation first end whatever is in flight and raise a generation number; work begun
 * earlier compares that number under the mutex before it publishes and drops its result when it
 * differs. A published change raises the revision, takes a snapshot and the handler under the
 * mutex, and calls the handler after letting go of it. Callers needing a token share one renewal
 * thread and wait for its outcome.
 */
#include "apiclient/sessions.h"

#include <deque>
#include <optional>
#include <vector>

#include "apiclient/client.h"
#include "base/defer.h"
#include "base/text.h"
#include "logging/logger.h"

namespace zelmar::apiclient {

namespace {

// The expiry itself is already too late: a session that expires at 12:00 is valid at 11:59 and not
// at 12:00. A default-constructed session has no token and so is never valid.
bool validAt(const wire::Session& s, Time now) {
  return !s.Token.empty() && !s.Username.empty() && now < s.ExpiresAt;
}

// The cancellation error of a sign-in that was overtaken or whose own
// context ended.
Error overtaken(const Context& ctx) {
  // An ended context tells its own reason, such as a passed deadline; with a live one only the
  // generation has moved on, which counts as a cancellation.
  return ctx.Done() ? ctx.Err() : ErrCanceled();
}

// What a store call that never answered is told as.
Error storeSilent(std::string_view op) {
  return Error::New("keychain: " + std::string(op) + ": no answer");
}

}  // namespace

// One call of the credentials store; done once it has run.
struct StoreCall {
  std::function<void(const Context&)> run;
  CancelableContext ctx;
  bool done = false;  // guarded by StoreQueue::mu_
};

// Runs the store's calls one at a time, in the order they were asked for,
// on a thread of its own.
class StoreQueue {
 public:
  StoreQueue() : thread_([this] { loop(); }) {}
  // Ends every call still waiting or running, and waits for the thread.
  ~StoreQueue() {
    {
      // Calls still queued are not dropped: they run with an ended context, since the loop returns
      // only once the queue is empty.
      std::lock_guard lock(mu_);
      closing_ = true;
      for (const std::shared_ptr<StoreCall>& c : queue_) c->ctx.cancel();
      if (running_) running_->ctx.cancel();
    }
    cv_.notify_all();
    thread_.join();
  }

  void Ask(std::shared_ptr<StoreCall> call) {
    {
      std::lock_guard lock(mu_);
      if (closing_) call->ctx.cancel();
      queue_.push_back(std::move(call));
    }
    cv_.notify_all();
  }

  // Waits until `call` has run, `ctx` ends or `limit` passes; whether it ran.
  bool Wait(const std::shared_ptr<StoreCall>& call, const Context& ctx,
            std::chrono::steady_clock::duration limit) {
    // The empty locked block makes the callback wait until the waiter has either not yet tested
    // its condition or is asleep. Without it the notification could fall between test and sleep
    // and be lost.
    CallbackRegistration wake = ctx.OnDone([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return call->done || ctx.Done(); });
    bool done = call->done;
    lock.unlock();
    wake.Stop();
    return done;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Kept in running_ while it runs, so that the destructor can find the call and cancel it.
      running_ = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Runs without mu_, so a call stuck in the store blocks neither Ask nor the time limit of
      // Wait.
      running_->run(running_->ctx.ctx);
      running_->ctx.cancel();
      lock.lock();
      // Set under mu_ after the run: a caller that gets true from Wait therefore sees whatever the
      // call wrote. After false the call may still be writing, so its result must not be read.
      running_->done = true;
      running_.reset();
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<StoreCall>> queue_;  // guarded by mu_
  std::shared_ptr<StoreCall> running_;            // guarded by mu_
  bool closing_ = false;                          // guarded by mu_
  // Declared last, so that the mutex, the condition and the queue exist before the loop starts
  // using them.
  std::thread thread_;
};

// Without credentials there is no queue and no store thread, so store_ may be used only where
// credentials_ is set. That member is declared before store_ and is therefore ready when store_ is
// chosen.
Sessions::Sessions(const Client* client, std::shared_ptr<Credentials> credentials,
                   std::function<Time()> now)
    : client_(client),
      credentials_(std::move(credentials)),
      now_(std::move(now)),
      store_(credentials_ ? std::make_shared<StoreQueue>() : nullptr),
      generationCtx_(WithCancel(Context::Background())) {}

Sessions::~Sessions() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    abortInFlight();
    tasks.swap(tasks_);
  }
  // Joined without mu_, because a renewal needs the mutex to finish. Swapping the list keeps its
  // nodes in place, so the Task pointers held by the threads stay good.
  for (Task& t : tasks) t.thread.join();
}

// The limit starts when the call is asked for, so time spent queued behind other calls counts
// against the 120 seconds. Needs a store_, which the callers ensure by testing credentials_.
std::shared_ptr<StoreCall> Sessions::askStore(std::function<void(const Context&)> run) {
  auto call = std::make_shared<StoreCall>(
      StoreCall{std::move(run), WithTimeout(generationCtx_.ctx, kStoreLimit)});
  store_->Ask(call);
  return call;
}

void Sessions::SetOnChange(ChangeHandler onChange) {
  std::unique_lock lock(mu_);
  // The count includes handlers taken under mu_ but not yet started, so a change already published
  // is waited for too.
  handlerIdle_.wait(lock, [&] { return handlerCalls_ == 0; });
  onChange_ = std::move(onChange);
}

// Every handler taken here must be passed to callHandler once; a count that never falls back would
// make SetOnChange wait forever.
Sessions::ChangeHandler Sessions::takeHandlerLocked() {
  if (onChange_) ++handlerCalls_;
  return onChange_;
}

void Sessions::callHandler(const ChangeHandler& onChange, const wire::SessionInfo& info) {
  if (!onChange) return;
  Defer done([this] {
    std::lock_guard lock(mu_);
    if (--handlerCalls_ == 0) handlerIdle_.notify_all();
  });
  onChange(info);
}

// The clock runs with mu_ held, so it must not call back into this object.
bool Sessions::validSession() const {
  return validAt(session_, now_());
}

wire::SessionInfo Sessions::infoLocked() const {
  return {.Username = session_.Username,
          .ExpiresAt = session_.ExpiresAt,
          .Revision = revision_,
          .Warning = ""};
}

// The old flight is only let go of: its waiters hold their own pointer, and its refresh still
// marks it done. A fresh generation context is needed because store calls asked for under an ended
// one would end at once.
void Sessions::abortInFlight() {
  ++generation_;
  current_.reset();
  cancel_();
  // The store's calls asked for by the generation that ends (a save waiting
  // on a prompt) end with it.
  generationCtx_.cancel();
  generationCtx_ = WithCancel(Context::Background());
}

Result<wire::SessionInfo> Sessions::Login(const Context& ctx, std::string_view username,
                                          std::string_view password) {
  uint64_t generation = 0;
  CancelableContext call = WithTimeout(ctx, kLoginLimit);
  Defer end([&] { call.cancel(); });
  {
    // Ending the earlier work, noting the generation and registering the new cancel function
    // happen under one lock, so that no other sign-in can slip in between.
    std::lock_guard lock(mu_);
    abortInFlight();
    generation = generation_;
    cancel_ = call.cancel;
  }
  wire::Login login{std::string(TrimSpace(username)), std::string(password)};
  wire::Session session;
  if (Error err = client_->request(call.ctx, "/auth/login", "", AsJson(login), Into(session))) {
    logging::Info("apiclient: sign-in failed", {{"user", login.Username}, {"err", err}});
    // A refused or failed sign-in leaves the earlier session and login as they were; only work in
    // flight has been ended.
    return Fail(err);
  }
  if (!validAt(session, now_())) return Fail(Error::New("Invalid server session"));

  wire::SessionInfo info;
  ChangeHandler onChange;
  std::shared_ptr<StoreCall> save;
  // Shared with the store call, which may finish after this function has stopped waiting and
  // returned.
  auto saved = std::make_shared<Error>();
  {
    std::lock_guard lock(mu_);
    if (generation_ != generation || call.ctx.Done()) return Fail(overtaken(call.ctx));
    session_ = std::move(session);
    login_ = login;
    ++revision_;
    info = infoLocked();
    if (credentials_) {
      save = askStore([credentials = credentials_, login, saved](const Context& ctx) {
        *saved = credentials->Save(ctx, login);
      });
    }
  }
  // The sign-in holds, whatever the store makes of it.
  if (save) {
    if (!store_->Wait(save, call.ctx, kStoreWait)) {
      logging::Warn("apiclient: the credentials store has not answered yet");
      info.Warning = std::string(kSavePendingWarning);
    } else if (*saved) {
      logging::Warn("apiclient: could not save login", {{"err", *saved}});
      info.Warning = std::string(kSaveWarning);
    }
  }
  {
    // The handler is taken only after the wait for the store, so that the published info already
    // carries the warning.
    std::lock_guard lock(mu_);
    onChange = takeHandlerLocked();
  }
  logging::Info("apiclient: signed in", {{"user", info.Username}, {"revision", info.Revision}});
  callHandler(onChange, info);
  return info;
}

std::pair<wire::SessionInfo, Error> Sessions::RestoreSession(const Context& ctx) {
  Result<std::string> token = Ensure(ctx, "");
  return {GetSession(), token ? Error() : token.error()};
}

wire::SessionInfo Sessions::GetSession() const {
  std::lock_guard lock(mu_);
  return infoLocked();
}

// The task is put in the list before its thread starts, and a list never moves its elements, so
// refresh can keep the pointer. The new thread stops at its first lock until the caller lets go of
// mu_.
void Sessions::startRenewal() {
  // Joins the tasks of earlier renewals; each has finished its work.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto flight = std::make_shared<Flight>();
  current_ = flight;
  // Derived from no caller, so that no single waiter can cancel it. Its
  // request has kLoginLimit, its read of the store kStoreLimit.
  CancelableContext rc = WithCancel(Context::Background());
  cancel_ = rc.cancel;
  Task& task = tasks_.emplace_back();
  task.thread = std::thread([this, rc, generation = generation_, flight, t = &task] {
    refresh(rc, generation, flight, t);
  });
}

Result<std::string> Sessions::Ensure(const Context& ctx, std::string_view stale) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mu_);
    // With B as the valid session token, a caller naming A as stale gets B at once, while one
    // naming B waits for a renewal. An empty `stale` accepts any valid token.
    if (validSession() && (stale.empty() || stale != session_.Token)) return session_.Token;
    if (closing_) return Fail(ErrCanceled());
    if (!current_) startRenewal();
    flight = current_;
  }
  CallbackRegistration wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return flight->done || ctx.Done(); });
  Result<std::string> out;
  if (!flight->done) {
    out = Fail(ctx.Err());
  } else if (flight->err) {
    out = Fail(flight->err);
  } else if (validSession()) {
    out = session_.Token;
  } else {
    out = Fail(ErrLoginRequired());
  }
  lock.unlock();
  wake.Stop();
  return out;
}

// Body of a renewal thread. It takes the login from memory, or from the store when memory has
// none, signs in with it, forgets it on a 401, then publishes the outcome and wakes the waiters.
// The clean-up at the top runs last, after the handler call, so `finished` means that the thread
// can be joined at once.
void Sessions::refresh(CancelableContext rc, uint64_t generation, std::shared_ptr<Flight> flight,
                       Task* task) {
  Defer end([&] {
    rc.cancel();
    std::lock_guard lock(mu_);
    task->finished = true;
  });
  wire::Login login;
  Error outcome;
  std::shared_ptr<StoreCall> load;
  auto loaded = std::make_shared<std::optional<Result<wire::Login>>>();
  {
    std::lock_guard lock(mu_);
    login = login_;
    if (login.Username.empty() && credentials_) {
      load = askStore([credentials = credentials_, loaded, rc = rc.ctx](const Context& ctx) {
        // Also ends with the renewal.
        CancelableContext both = WithCancel(ctx);
        // The load ends with whichever comes first: the end of the renewal, or the store call's
        // own limit or generation.
        CallbackRegistration linked = rc.OnDone([cancel = both.cancel] { cancel(); });
        *loaded = credentials->Load(both.ctx);
        linked.Stop();
        both.cancel();
      });
    }
  }
  if (load) {
    // One second more than the call's own limit, so that a load ended by its deadline can still
    // report its own error.
    if (!store_->Wait(load, rc.ctx, kStoreLimit + std::chrono::seconds(1))) {
      outcome = rc.ctx.Done() ? rc.ctx.Err() : storeSilent("load");
    } else if (**loaded) {
      login = std::move(***loaded);
    } else {
      outcome = (*loaded)->error();
    }
  }
  wire::Session session;
  if (!outcome) {
    if (login.Username.empty()) {
      outcome = ErrLoginRequired();
    } else {
      CancelableContext request = WithTimeout(rc.ctx, kLoginLimit);
      outcome = client_->request(request.ctx, "/auth/login", "", AsJson(login), Into(session));
      request.cancel();
      if (!outcome && !validAt(session, now_())) {
        outcome = Error::New("Invalid server session");
      }
    }
  }
  // Credentials the service rejects are forgotten, by the store too.
  const auto* rejected = outcome ? As<wire::APIError>(outcome) : nullptr;
  if (rejected && rejected->Status == 401 && credentials_) {
    std::shared_ptr<StoreCall> clear;
    auto cleared = std::make_shared<Error>();
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock as the request to the store: after a newer sign-in, this clear
      // would delete the login it has just saved.
      if (generation_ == generation) {
        clear = askStore([credentials = credentials_, cleared](const Context& ctx) {
          *cleared = credentials->Clear(ctx);
        });
      }
    }
    if (clear) {
      Error err =
          store_->Wait(clear, Context::Background(), kStoreWait) ? *cleared : storeSilent("clear");
      if (err) {
        logging::Error("apiclient: could not remove rejected credentials", {{"err", err}});
        outcome =
            Error::Wrapping("Login rejected; could not remove saved credentials", {outcome, err});
      }
    }
  }

  wire::SessionInfo info;
  ChangeHandler onChange;
  {
    std::lock_guard lock(mu_);
    // Must run with mu_ held and after the outcome is final, since the flight gets a copy.
    // current_ may already be another flight begun after an abort, and that one has to stay.
    auto finish = [&] {
      flight->err = outcome;
      flight->done = true;
      if (current_ == flight) current_.reset();
      cv_.notify_all();
    };
    if (generation_ != generation) {
      // Overtaken by a sign-in, sign-out or cancellation: discard.
      if (!outcome) outcome = ErrCanceled();
      finish();
      return;
    }
    // Any failure drops the session, but only a 401 drops the login. After a network error the
    // next Ensure can therefore try again with the same login.
    if (outcome) {
      session_ = {};
      if (rejected && rejected->Status == 401) login_ = {};
    } else {
      session_ = std::move(session);
      login_ = std::move(login);
    }
    ++revision_;
    finish();
    info = infoLocked();
    onChange = takeHandlerLocked();
  }
  if (outcome) {
    logging::Info("apiclient: session renewal failed",
                  {{"err", outcome}, {"revision", info.Revision}});
  } else {
    logging::Info("apiclient: session renewed",
                  {{"user", info.Username}, {"revision", info.Revision}});
  }
  callHandler(onChange, info);
}

void Sessions::invalidate(std::string_view token) {
  wire::SessionInfo info;
  ChangeHandler onChange;
  {
    std::lock_guard lock(mu_);
    // A late rejection of token A must not drop the session that has meanwhile got token B. The
    // login stays, so the next Ensure renews.
    if (token.empty() || token != session_.Token) return;
    session_ = {};
    ++revision_;
    info = infoLocked();
    onChange = takeHandlerLocked();
  }
  logging::Info("apiclient: session rejected", {{"revision", info.Revision}});
  callHandler(onChange, info);
}

void Sessions::CancelLogin() {
  std::lock_guard lock(mu_);
  abortInFlight();
}

// Forgets the session and login first and publishes that, and only then waits for the store and
// the service. The token is moved out beforehand because the request still needs it, expired or
// not. A failed clear does not stop the request but takes precedence in the returned error.
Error Sessions::Logout(const Context& ctx) {
  std::string token;
  Error clearErr;
  wire::SessionInfo info;
  ChangeHandler onChange;
  std::shared_ptr<StoreCall> clear;
  auto cleared = std::make_shared<Error>();
  {
    std::lock_guard lock(mu_);
    abortInFlight();
    token = std::move(session_.Token);
    session_ = {};
    login_ = {};
    ++revision_;
    if (credentials_) {
      clear = askStore([credentials = credentials_, cleared](const Context& ctx) {
        *cleared = credentials->Clear(ctx);
      });
    }
    info = infoLocked();
    onChange = takeHandlerLocked();
  }
  logging::Info("apiclient: signed out", {{"revision", info.Revision}});
  callHandler(onChange, info);
  // A clear that has not run yet still runs, after every earlier save.
  if (clear) clearErr = store_->Wait(clear, ctx, kStoreWait) ? *cleared : storeSilent("clear");
  Error requestErr;
  if (!token.empty()) {
    CancelableContext call = WithTimeout(ctx, kLogoutLimit);
    requestErr = client_->request(call.ctx, "/auth/logout", token, std::monostate{}, {});
    call.cancel();
  }
  if (clearErr) return clearErr;
  return requestErr;
}

}  // namespace zelmar::apiclient
