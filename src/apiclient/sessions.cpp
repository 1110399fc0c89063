/*
 * Keeps one session and renews it silently with the login in memory or in the store. Sign-in,
 * sign-out and renewal share a pattern: change the state under mu_, raise revision_, take the
 * handler, release mu_, then log and call the handler. generation_ settles races: each abort
 * raises it, and a request's result is published only if the number it started with still stands.
 * Callers of Ensure share a Flight, which the renewal thread completes through refresh.
 */
#include "apiclient/sessions.h"

#include <vector>

#include "apiclient/client.h"
#include "base/defer.h"
#include "base/text.h"
#include "logging/logger.h"

namespace zelmar::apiclient {

namespace {

// A session counts as expired at the very instant of ExpiresAt, and a zero expiry is never valid.
bool validAt(const wire::Session& s, Time now) {
  return !s.Token.empty() && !s.Username.empty() && now < s.ExpiresAt;
}

// The cancellation error of a sign-in that was overtaken or whose own
// context ended.
Error overtaken(const Context& ctx) {
  return ctx.Done() ? ctx.Err() : ErrCanceled();
}

}  // namespace

Sessions::Sessions(const Client* client, std::shared_ptr<Credentials> credentials,
                   std::function<Time()> now)
    : client_(client), credentials_(std::move(credentials)), now_(std::move(now)) {}

Sessions::~Sessions() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    abortInFlight();
    // The tasks are joined after mu_ is released, because refresh needs the mutex to finish.
    // Swapping a list leaves its elements where they are, so each thread's Task pointer stays
    // good.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void Sessions::SetOnChange(ChangeHandler onChange) {
  std::unique_lock lock(mu_);
  handlerIdle_.wait(lock, [&] { return handlerCalls_ == 0; });
  onChange_ = std::move(onChange);
}

Sessions::ChangeHandler Sessions::takeHandlerLocked() {
  // Only a real handler is counted. callHandler returns early for an empty one without counting
  // down, so the two must stay paired.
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

bool Sessions::validSession() const {
  return validAt(session_, now_());
}

wire::SessionInfo Sessions::infoLocked() const {
  return {.Username = session_.Username,
          .ExpiresAt = session_.ExpiresAt,
          .Revision = revision_,
          .Warning = ""};
}

void Sessions::abortInFlight() {
  // Raising the number makes a late result stale even if its request had already succeeded.
  // Dropping current_ lets the next Ensure start afresh, while waiters keep the old Flight through
  // their own pointer.
  ++generation_;
  current_.reset();
  cancel_();
}

Result<wire::SessionInfo> Sessions::Login(const Context& ctx, std::string_view username,
                                          std::string_view password) {
  uint64_t generation = 0;
  CancelableContext call = WithTimeout(ctx, kLoginLimit);
  Defer end([&] { call.cancel(); });
  {
    std::lock_guard lock(mu_);
    // If this sign-in gets generation 5 and a second one starts, generation_ becomes 6 and the
    // check after the request discards this result.
    abortInFlight();
    generation = generation_;
    cancel_ = call.cancel;
  }
  wire::Login login{std::string(TrimSpace(username)), std::string(password)};
  wire::Session session;
  if (Error err = client_->request(call.ctx, "/auth/login", "", AsJson(login), Into(session))) {
    logging::Info("apiclient: sign-in failed", {{"user", login.Username}, {"err", err}});
    return Fail(err);
  }
  if (!validAt(session, now_())) return Fail(Error::New("Invalid server session"));

  wire::SessionInfo info;
  ChangeHandler onChange;
  {
    std::lock_guard lock(mu_);
    if (generation_ != generation || call.ctx.Done()) return Fail(overtaken(call.ctx));
    session_ = std::move(session);
    login_ = login;
    ++revision_;
    info = infoLocked();
    if (credentials_) {
      // Saving under mu_ keeps the store in step with login_: a sign-out cannot clear it between
      // the two updates. A failed save does not undo the sign-in.
      if (Error err = credentials_->Save(login)) {
        logging::Warn("apiclient: could not save login", {{"err", err}});
        info.Warning = std::string(kSaveWarning);
      }
    }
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

void Sessions::startRenewal() {
  // Joins the tasks of earlier renewals; each has finished its work.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      // The join is short: finished is set as the thread's last work under mu_, which the caller
      // holds now.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto flight = std::make_shared<Flight>();
  current_ = flight;
  // Derived from no caller, so that no single waiter can cancel it.
  CancelableContext rc = WithTimeout(Context::Background(), kLoginLimit);
  cancel_ = rc.cancel;
  // A list keeps the Task's address fixed while other entries are erased, and the thread writes
  // through that address.
  Task& task = tasks_.emplace_back();
  task.thread = std::thread([this, rc, generation = generation_, flight, t = &task] {
    refresh(rc, generation, flight, t);
  });
}

Result<std::string> Sessions::Ensure(const Context& ctx, std::string_view stale) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mu_);
    // With token B in the session, a caller whose A was refused gets B at once; only naming B
    // itself leads to a renewal.
    if (validSession() && (stale.empty() || stale != session_.Token)) return session_.Token;
    if (closing_) return Fail(ErrCanceled());
    if (!current_) startRenewal();
    flight = current_;
  }
  // Passing through mu_ before notifying closes the gap between a waiter's check of its condition
  // and its sleep, where the wake-up would be lost.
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
  // The callback locks mu_, so Stop is called without it.
  lock.unlock();
  wake.Stop();
  return out;
}

void Sessions::refresh(CancelableContext rc, uint64_t generation, std::shared_ptr<Flight> flight,
                       Task* task) {
  // Runs after the handler call at the end, so a finished task no longer uses this object beyond
  // releasing mu_.
  Defer end([&] {
    rc.cancel();
    std::lock_guard lock(mu_);
    task->finished = true;
  });
  wire::Login login;
  Error outcome;
  {
    std::lock_guard lock(mu_);
    login = login_;
    // The store is read only when memory holds no login, as after a restart.
    if (login.Username.empty() && credentials_) {
      Result<wire::Login> stored = credentials_->Load();
      if (stored) {
        login = std::move(*stored);
      } else {
        outcome = stored.error();
      }
    }
  }
  wire::Session session;
  if (!outcome) {
    if (login.Username.empty()) {
      outcome = ErrLoginRequired();
    } else {
      outcome = client_->request(rc.ctx, "/auth/login", "", AsJson(login), Into(session));
      if (!outcome && !validAt(session, now_())) {
        outcome = Error::New("Invalid server session");
      }
    }
  }

  wire::SessionInfo info;
  ChangeHandler onChange;
  {
    std::lock_guard lock(mu_);
    auto finish = [&] {
      flight->err = outcome;
      flight->done = true;
      if (current_ == flight) current_.reset();
      cv_.notify_all();
    };
    // Only the waiters are told; session, revision and handler are left to whoever overtook this
    // renewal.
    if (generation_ != generation) {
      // Overtaken by a sign-in, sign-out or cancellation: discard.
      if (!outcome) outcome = ErrCanceled();
      finish();
      return;
    }
    if (outcome) {
      session_ = {};
      const auto* apiErr = As<wire::APIError>(outcome);
      // Only a 401 proves the login itself wrong. After a timeout or a server fault the login is
      // kept, so a later Ensure can try again.
      if (apiErr && apiErr->Status == 401) {
        login_ = {};
        if (credentials_) {
          if (Error err = credentials_->Clear()) {
            logging::Error("apiclient: could not remove rejected credentials", {{"err", err}});
            outcome = Error::Wrapping("Login rejected; could not remove saved credentials",
                                      {outcome, err});
          }
        }
      }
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
    // Without the check for empty, an empty token would match a signed-out session and publish a
    // change that is none.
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

Error Sessions::Logout(const Context& ctx) {
  std::string token;
  Error clearErr;
  wire::SessionInfo info;
  ChangeHandler onChange;
  {
    std::lock_guard lock(mu_);
    abortInFlight();
    // The token is saved before the session is emptied, since the request below still has to carry
    // it.
    token = std::move(session_.Token);
    session_ = {};
    login_ = {};
    ++revision_;
    if (credentials_) clearErr = credentials_->Clear();
    info = infoLocked();
    onChange = takeHandlerLocked();
  }
  logging::Info("apiclient: signed out", {{"revision", info.Revision}});
  // Listeners hear of the sign-out before the request, which may take up to five seconds.
  callHandler(onChange, info);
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
