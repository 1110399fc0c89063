// The sign-in operations as the interface calls them, and the publisher of
// the auth:changed event.
//
// Thread safety: as Sessions; any bridge thread.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "apiclient/sessions.h"
#include "base/emitter.h"

namespace zelmar::apiclient {

class AuthService {
 public:
  // `cancelJob` cancels the project store's running job; it may be empty.
  AuthService(Sessions& sessions, std::function<void()> cancelJob)
      : sessions_(sessions), cancelJob_(std::move(cancelJob)) {}

  Result<wire::SessionInfo> Login(const Context& ctx, std::string_view username,
                                  std::string_view password) {
    return sessions_.Login(ctx, username, password);
  }
  [[nodiscard]] std::pair<wire::SessionInfo, Error> RestoreSession(const Context& ctx) {
    return sessions_.RestoreSession(ctx);
  }
  wire::SessionInfo GetSession() const { return sessions_.GetSession(); }
  void CancelLogin() { sessions_.CancelLogin(); }
  // Cancels the running job first, so that it does not fail on a session
  // that is going away.
  Error Logout(const Context& ctx) {
    if (cancelJob_) cancelJob_();
    return sessions_.Logout(ctx);
  }

 private:
  Sessions& sessions_;
  std::function<void()> cancelJob_;
};

// The event every published session change goes out as.
inline constexpr std::string_view kAuthChangedEvent = "auth:changed";

// The OnChange handler of start-up: a change to "signed out" first cancels
// the running job, then every change is emitted as auth:changed.
Sessions::ChangeHandler PublishSessionChanges(Emitter* emitter, std::function<void()> cancelJob);

}  // namespace zelmar::apiclient
