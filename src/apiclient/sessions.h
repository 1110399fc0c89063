// Sign-in sessions with the remote service: the current bearer token, the
// credentials it was obtained with, silent renewal with one shared request,
// invalidation, cancellation and sign-out, and the stored credentials that
// let a restart sign in again without asking.
//
// Thread safety: every operation may be called from any thread. One mutex
// (mu_) guards the state; no network request, no call of the credentials
// store and no OnChange call is made while it is held. The store's calls are
// asked for under it and made one at a time in that order on a thread of
// their own, so that a keychain waiting for a person (or hung) holds up no
// reader of the state, and a sign-out's clear always follows the sign-in's
// save.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "wire/wire.h"

namespace zelmar::apiclient {

class Client;
class StoreQueue;
struct StoreCall;

// Where the user's sign-in is kept between runs. A call may wait for a
// person (a keychain's unlock prompt); it gives up when `ctx` ends.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The stored login; an empty Login and no error when nothing is stored.
  virtual Result<wire::Login> Load(const Context& ctx) = 0;
  virtual Error Save(const Context& ctx, const wire::Login& login) = 0;
  // Success when nothing is stored.
  virtual Error Clear(const Context& ctx) = 0;
};

// The deadline of a sign-in and of a renewal's request, and of a sign-out
// request.
inline constexpr std::chrono::seconds kLoginLimit{20};
inline constexpr std::chrono::seconds kLogoutLimit{5};
// How long one call of the credentials store may take (time for a person to
// answer a keychain prompt), and how long a sign-in or sign-out waits for
// it before answering without it (the call goes on).
inline constexpr std::chrono::seconds kStoreLimit{120};
inline constexpr std::chrono::seconds kStoreWait{3};

// The warning of a sign-in whose credentials could not be stored.
inline constexpr std::string_view kSaveWarning =
    "Could not save login securely; restart will require sign-in";
// The warning of a sign-in whose credentials the store has not taken yet.
inline constexpr std::string_view kSavePendingWarning =
    "The keyring has not answered yet; if it does not, restart will require sign-in";

class Sessions {
 public:
  using ChangeHandler = std::function<void(const wire::SessionInfo&)>;

  // Made by Client::New; `client` outlives this.
  Sessions(const Client* client, std::shared_ptr<Credentials> credentials,
           std::function<Time()> now);
  // Cancels a renewal in flight and waits for its task to end.
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Called with every published change, outside the mutex; set at start-up
  // before the first sign-in. A renewal may call it on its own thread. Setting
  // another handler (or none) waits for the calls in progress, so the old
  // one is never called after this returns; never set it from the handler.
  void SetOnChange(ChangeHandler onChange);

  // Signs in with the user name (trimmed) and the password as typed, and
  // stores both. The info carries kSaveWarning when storing failed. A sign-in
  // overtaken by another sign-in, CancelLogin or Logout fails with the
  // cancellation error and changes nothing.
  Result<wire::SessionInfo> Login(const Context& ctx, std::string_view username,
                                  std::string_view password);

  // Ensure with no stale token; the info is the state afterwards whatever
  // happened, the error Ensure's.
  [[nodiscard]] std::pair<wire::SessionInfo, Error> RestoreSession(const Context& ctx);

  // The current state; no validity check, no warning.
  wire::SessionInfo GetSession() const;

  // A valid bearer token. The session's own when it is valid and not
  // `stale`; otherwise the outcome of the one renewal every caller shares.
  // A caller whose context ends stops waiting; the renewal goes on.
  Result<std::string> Ensure(const Context& ctx, std::string_view stale);

  // Drops the session when `token` is still its token (not the credentials).
  void invalidate(std::string_view token);

  // Aborts the sign-in or renewal in flight; its late result is discarded.
  void CancelLogin();

  // Signs out locally at once, clears the stored credentials, then tells the
  // service. Errors: clearing the credentials, else the sign-out request.
  Error Logout(const Context& ctx);

 private:
  // One renewal that callers wait on.
  struct Flight {
    bool done = false;  // guarded by Sessions::mu_
    Error err;          // guarded by Sessions::mu_
  };
  struct Task {
    std::thread thread;
    bool finished = false;  // guarded by mu_
  };

  // Asks for one call of the store, under mu_; it ends when a later sign-in,
  // sign-out or cancellation does.
  std::shared_ptr<StoreCall> askStore(std::function<void(const Context&)> run);  // mu_ held
  bool validSession() const;                                                     // mu_ held
  wire::SessionInfo infoLocked() const;                                          // mu_ held
  void abortInFlight();                                                          // mu_ held
  void startRenewal();                                                           // mu_ held
  void refresh(CancelableContext rc, uint64_t generation, std::shared_ptr<Flight> flight,
               Task* task);

  // The handler for a change published under mu_, counted as in progress
  // until callHandler has run it.
  ChangeHandler takeHandlerLocked();
  void callHandler(const ChangeHandler& onChange, const wire::SessionInfo& info);

  const Client* const client_;
  const std::shared_ptr<Credentials> credentials_;
  const std::function<Time()> now_;
  // Destroyed after the renewal tasks have been joined.
  const std::shared_ptr<StoreQueue> store_;

  mutable std::mutex mu_;
  std::condition_variable cv_;       // a flight finished, or a waiter's context ended
  ChangeHandler onChange_;           // guarded by mu_
  wire::Session session_;            // guarded by mu_
  wire::Login login_;                // guarded by mu_
  uint64_t revision_ = 0;            // guarded by mu_
  uint64_t generation_ = 0;          // guarded by mu_
  std::shared_ptr<Flight> current_;  // guarded by mu_
  CancelFunc cancel_;                // guarded by mu_
  CancelableContext generationCtx_;  // guarded by mu_; ends with the generation
  bool closing_ = false;             // guarded by mu_
  std::list<Task> tasks_;            // guarded by mu_

  // Calls of a handler in progress (guarded by mu_), and their end.
  int handlerCalls_ = 0;
  std::condition_variable handlerIdle_;
};

}  // namespace zelmar::apiclient
