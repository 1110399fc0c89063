/*
 * Drives the session object through a client against a fake service, an in-memory credentials
 * store and a clock the tests can move. Request counts show whether a renewal took place or was
 * shared, and recorded changes show what was published and with which revision. Tests about timing
 * hold back the service's answer or hang the store, act in the meantime, and then let go. Renewals
 * publish on their own thread after waking their callers, so tests wait for those changes instead
 * of reading them at once.
 */
#include "apiclient/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/auth_service.h"
#include "apiclient/testing/test_support.h"

namespace zelmar::apiclient::test {
namespace {

using namespace std::chrono_literals;

// A service whose sign-in answers only when the test lets it. The state is
// shared with the route, which may still be waiting after this is gone.
class HeldSignIn {
 public:
  // The route counts the arrival, wakes WaitArrived, blocks until Release and then lets the fake
  // service answer as usual.
  explicit HeldSignIn(FakeService& service) : service_(service) {
    service.SetRoute("/v1/auth/login", [&service, state = state_](const ReceivedRequest& r) {
      ++state->arrived;
      service.server().Notify();
      service.server().WaitUntil([state] { return state->released.load(); });
      return service.Login(r);
    });
  }
  // Also lets the route go when a failed assertion leaves the test early.
  ~HeldSignIn() { Release(); }
  void WaitArrived(int n = 1) {
    service_.server().WaitUntil([&] { return state_->arrived.load() >= n; });
  }
  // The flag stays set, so later sign-ins on this route pass without being held.
  void Release() {
    state_->released = true;
    service_.server().Notify();
  }

 private:
  struct State {
    std::atomic<int> arrived{0};
    std::atomic<bool> released{false};
  };
  FakeService& service_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The client is declared last and so destroyed first, which ends its renewals while the service,
// the store and the change log they use still exist.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = NewClient(service_, credentials_);
    ASSERT_TRUE(client_);
    sessions().SetOnChange(changes_.Handler());
  }
  Sessions& sessions() { return client_->sessions(); }

  // Signed in, then the clock moved past the expiry.
  void expiredSession() {
    ASSERT_TRUE(sessions().Login(Context::Background(), kUser, kPassword));
    service_.clock().Advance(2h);
  }

  FakeService service_;
  std::shared_ptr<MemoryCredentials> credentials_ = std::make_shared<MemoryCredentials>();
  ChangeLog changes_;
  std::unique_ptr<Client> client_;
};

TEST_F(SessionsTest, SignInTrimsTheUserNameAndStoresTheLogin) {
  // Blanks of any kind, no-break and ideographic spaces included.
  Result<wire::SessionInfo> info =
      sessions().Login(Context::Background(), "\u00a0 ada \t\u3000", kPassword);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Username, "ada");
  EXPECT_EQ(info->Revision, 1u);
  EXPECT_EQ(info->Warning, "");
  EXPECT_EQ(credentials_->Stored(), (wire::Login{"ada", std::string(kPassword)}));
  std::vector<ReceivedRequest> reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, R"({"username":"ada","password":")" + std::string(kPassword) + "\"}");
  // A sign-in is sent with an empty token and so must carry no bearer header.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(changes_.Infos(), std::vector<wire::SessionInfo>{*info});
  // The session is valid and nothing is named stale, so the token comes from memory and the
  // request count stays at 1.
  Result<std::string> token = sessions().Ensure(Context::Background(), "");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, service_.LastToken());
  EXPECT_EQ(service_.Requests().size(), 1u);
}

TEST_F(SessionsTest, FailedSignInChangesNothing) {
  ASSERT_TRUE(sessions().Login(Context::Background(), kUser, kPassword));
  // A 401 on a sign-in the user typed leaves the stored login alone; only a rejected renewal
  // forgets it.
  Result<wire::SessionInfo> wrong = sessions().Login(Context::Background(), kUser, "no-SECRET-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "Invalid credentials");
  ASSERT_NE(As<wire::APIError>(wrong.error()), nullptr);
  EXPECT_EQ(As<wire::APIError>(wrong.error())->Status, 401);
  EXPECT_EQ(sessions().GetSession().Username, "ada");
  EXPECT_EQ(sessions().GetSession().Revision, 1u);
  EXPECT_EQ(credentials_->Stored().Password, kPassword);
  EXPECT_EQ(changes_.Infos().size(), 1u);
}

TEST_F(SessionsTest, ServerSessionsThatAreNotValid) {
  const Time past = service_.clock().Now().Add(-1min);
  const Time future = service_.clock().Now().Add(1h);
  // One flaw in each case: no token, no user name, an expiry a minute ago, and an expiry that was
  // never set.
  const wire::Session kCases[] = {
      {"", "ada", future},
      {"tok-SECRET-z", "", future},
      {"tok-SECRET-z", "ada", past},
      {"tok-SECRET-z", "ada", Time()},
  };
  for (const wire::Session& s : kCases) {
    SCOPED_TRACE(json::Encode(wire::SessionInfo{s.Username, s.ExpiresAt, 0, ""}));
    service_.SetRoute("/v1/auth/login",
                      [&](const ReceivedRequest&) { return JsonAnswer(200, json::Encode(s)); });
    Result<wire::SessionInfo> info = sessions().Login(Context::Background(), kUser, kPassword);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), "Invalid server session");
  }
  // A refused answer returns before any state is touched: nothing is stored in the session and
  // nothing is published.
  EXPECT_EQ(sessions().GetSession(), wire::SessionInfo{});
  EXPECT_TRUE(changes_.Infos().empty());
}

TEST_F(SessionsTest, UnsavedLoginStillSignsInWithAWarning) {
  credentials_->failSave = true;
  Result<wire::SessionInfo> info = sessions().Login(Context::Background(), kUser, kPassword);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Warning, kSaveWarning);
  ASSERT_EQ(changes_.Infos().size(), 1u);
  // The handler sees the warning as well, because it is called after the wait for the store. The
  // state does not keep it, as the empty Warning from GetSession shows.
  EXPECT_EQ(changes_.Infos()[0].Warning, kSaveWarning);
  EXPECT_EQ(sessions().GetSession().Warning, "");
  EXPECT_EQ(sessions().GetSession().Username, "ada");
}

TEST_F(SessionsTest, ConcurrentCallersShareOneRenewal) {
  expiredSession();
  // The renewal answers late, so that the callers pile up behind it.
  service_.SetRoute("/v1/auth/login", [&](const ReceivedRequest& r) {
    // The condition never holds, so this is simply a pause of 300 ms.
    service_.server().WaitUntil([] { return false; }, 300ms);
    return service_.Login(r);
  });
  constexpr int kCallers = 10;
  std::latch start(kCallers);
  std::vector<Result<std::string>> tokens(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Starts all ten callers together, so that they meet the same expired session. Each writes
      // only its own element of `tokens`, which needs no lock.
      start.arrive_and_wait();
      tokens[i] = sessions().Ensure(Context::Background(), "");
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(service_.Count("/v1/auth/login"), 2u);  // the sign-in and one renewal
  std::set<std::string> distinct;
  for (const auto& t : tokens) {
    ASSERT_TRUE(t) << t.error().Message();
    distinct.insert(*t);
  }
  EXPECT_EQ(distinct, std::set<std::string>{service_.LastToken()});
  // The waiters are woken before the handler is called, so the second change may arrive after the
  // callers have been joined.
  std::vector<wire::SessionInfo> infos = changes_.WaitFor(2);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].Revision, 2u);
}

TEST_F(SessionsTest, AWaiterWhoseContextEndsLeavesTheRenewalRunning) {
  expiredSession();
  HeldSignIn held(service_);
  CancelableContext impatient = WithCancel(Context::Background());
  Result<std::string> patientToken;
  std::thread patient([&] { patientToken = sessions().Ensure(Context::Background(), ""); });
  // Once the request has arrived the flight exists, so the second caller joins it and starts none
  // of its own.
  held.WaitArrived();
  // The cancellation may come before or during the wait; both must end in the cancellation error.
  std::thread canceller([&] { impatient.cancel(); });
  Result<std::string> gaveUp = sessions().Ensure(impatient.ctx, "");
  canceller.join();
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(Is(gaveUp.error(), ErrCanceled()));
  held.Release();
  patient.join();
  ASSERT_TRUE(patientToken) << patientToken.error().Message();
  EXPECT_EQ(*patientToken, service_.LastToken());
  // The expired session's sign-in and one renewal: the caller that gave up neither stopped the
  // renewal nor caused another.
  EXPECT_EQ(service_.Count("/v1/auth/login"), 2u);
}

TEST_F(SessionsTest, StaleTokenRenewsOnlyWhenStillCurrent) {
  ASSERT_TRUE(sessions().Login(Context::Background(), kUser, kPassword));
  const std::string a = service_.LastToken();
  // Someone else already replaced A with B: B without a request.
  Result<std::string> b = sessions().Ensure(Context::Background(), a);
  ASSERT_TRUE(b);
  EXPECT_NE(*b, a);
  EXPECT_EQ(service_.Count("/v1/auth/login"), 2u);
  // Now B is current and A is old, so B comes straight from memory and the count stays at 2.
  Result<std::string> again = sessions().Ensure(Context::Background(), a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *b);
  EXPECT_EQ(service_.Count("/v1/auth/login"), 2u);
  // B itself named stale: a renewal.
  Result<std::string> c = sessions().Ensure(Context::Background(), *b);
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *b);
  EXPECT_EQ(service_.Count("/v1/auth/login"), 3u);
}

// The renewal is held at the service while the sign-out raises the generation. When its answer
// comes it no longer matches, so the waiter gets the cancellation error and the signed-out state
// stands.
TEST_F(SessionsTest, RenewalFinishingAfterLogoutDoesNotSignBackIn) {
  expiredSession();
  HeldSignIn held(service_);
  Result<std::string> token;
  std::thread caller([&] { token = sessions().Ensure(Context::Background(), ""); });
  held.WaitArrived();
  EXPECT_FALSE(sessions().Logout(Context::Background()));
  held.Release();
  caller.join();
  ASSERT_FALSE(token);
  EXPECT_TRUE(Is(token.error(), ErrCanceled())) << token.error().Message();
  EXPECT_EQ(sessions().GetSession().Username, "");
  EXPECT_EQ(credentials_->Stored(), wire::Login{});
  std::vector<wire::SessionInfo> infos = changes_.Infos();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().Username, "");
  // The sign-out went out with the old token.
  ASSERT_EQ(service_.Count("/v1/auth/logout"), 1u);
  for (const auto& r : service_.Requests()) {
    if (r.Target == "/v1/auth/logout") {
      // The token had expired by the test's clock; a sign-out sends it all the same.
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok-SECRET-1");
    }
  }
  // Nothing is left to renew with.
  Result<std::string> later = sessions().Ensure(Context::Background(), "");
  ASSERT_FALSE(later);
  EXPECT_TRUE(Is(later.error(), ErrLoginRequired()));
}

TEST_F(SessionsTest, CancelLoginFailsASlowSignIn) {
  ASSERT_TRUE(sessions().Login(Context::Background(), kUser, kPassword));
  const wire::SessionInfo before = sessions().GetSession();
  {
    HeldSignIn held(service_);
    Result<wire::SessionInfo> slow;
    std::thread signer([&] { slow = sessions().Login(Context::Background(), kUser, kPassword); });
    held.WaitArrived();
    sessions().CancelLogin();
    signer.join();
    ASSERT_FALSE(slow);
    EXPECT_TRUE(Is(slow.error(), ErrCanceled())) << slow.error().Message();
    // The cancelled sign-in left user, expiry and revision untouched: CancelLogin raises the
    // generation, not the revision.
    EXPECT_EQ(sessions().GetSession(), before);
  }
  service_.SetRoute("/v1/auth/login", {});
  Result<wire::SessionInfo> after = sessions().Login(Context::Background(), kUser, kPassword);
  ASSERT_TRUE(after);
  std::vector<wire::SessionInfo> infos = changes_.Infos();
  ASSERT_FALSE(infos.empty());
  // The last change belongs to the sign-in just made. Those before it must have lower revisions,
  // which a late result of the cancelled one would upset.
  infos.pop_back();
  for (const wire::SessionInfo& info : infos) EXPECT_LT(info.Revision, after->Revision);
  EXPECT_GT(after->Revision, before.Revision);
}

TEST_F(SessionsTest, UnreachableServiceSignsOutButKeepsTheStoredLogin) {
  expiredSession();
  std::atomic<int> cancelled{0};
  Sessions::ChangeHandler publish = PublishSessionChanges(nullptr, [&] { ++cancelled; });
  Sessions::ChangeHandler record = changes_.Handler();
  // Publishing comes before recording, so once the log shows the second change the cancel callback
  // has already been counted.
  sessions().SetOnChange([publish, record](const wire::SessionInfo& info) {
    publish(info);
    record(info);
  });
  service_.server().Stop();
  Result<std::string> token = sessions().Ensure(Context::Background(), "");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "Server unavailable");
  EXPECT_EQ(sessions().GetSession().Username, "");
  std::vector<wire::SessionInfo> infos = changes_.WaitFor(2);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].Username, "");
  // This handler was set after the sign-in, so it saw just the change to signed out.
  EXPECT_EQ(cancelled.load(), 1);
  // No answer from the service is not a 401, so the login is kept for a later try.
  EXPECT_EQ(credentials_->Stored().Username, "ada");
  // The in-memory login survives too: the next call tries the service again.
  token = sessions().Ensure(Context::Background(), "");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "Server unavailable");
  // Destroying the client joins the renewal thread, which may still be in the handler after Ensure
  // has returned.
  client_.reset();  // its renewal reports to `cancelled`
}

TEST_F(SessionsTest, RestoreWithNothingStoredNeedsNoRequest) {
  auto [info, err] = sessions().RestoreSession(Context::Background());
  EXPECT_TRUE(Is(err, ErrLoginRequired()));
  EXPECT_EQ(err.Message(), "Login required");
  EXPECT_EQ(info.Username, "");
  EXPECT_TRUE(info.ExpiresAt.IsZero());
  EXPECT_EQ(service_.Requests().size(), 0u);
  // A renewal that fails for want of a login is published too, hence revision 1 without anybody
  // having signed in.
  std::vector<wire::SessionInfo> infos = changes_.WaitFor(1);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].Username, "");
  EXPECT_EQ(infos[0].Revision, 1u);
}

TEST_F(SessionsTest, RestoreSignsInSilentlyWithStoredCredentials) {
  // Put straight into the store, so the client has to load it: its own memory holds no login yet.
  credentials_->Store({"ada", std::string(kPassword)});
  auto [info, err] = sessions().RestoreSession(Context::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(info.Username, "ada");
  EXPECT_EQ(info.Revision, 1u);
  EXPECT_EQ(service_.Count("/v1/auth/login"), 1u);
}

TEST_F(SessionsTest, RejectedRenewalForgetsTheCredentials) {
  struct Case {
    const char* name;
    bool failClear;
    const char* want;
  };
  // When the clear fails as well, its message replaces the service's, so the caller learns that
  // the rejected login is still stored.
  constexpr Case kCases[] = {
      {"cleared", false, "Invalid credentials"},
      {"clear fails", true, "Login rejected; could not remove saved credentials"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    auto credentials = std::make_shared<MemoryCredentials>();
    credentials->Store({"ada", "changed-SECRET-3"});
    credentials->failClear = c.failClear;
    auto client = NewClient(service, credentials);
    ASSERT_TRUE(client);
    Result<std::string> token = client->sessions().Ensure(Context::Background(), "");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), c.want);
    if (!c.failClear) {
      EXPECT_EQ(credentials->Stored(), wire::Login{});
    }
    // The login in memory is gone as well: nothing is sent again.
    credentials->failLoad = true;
    token = client->sessions().Ensure(Context::Background(), "");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), "test: load failed");
    EXPECT_EQ(service.Count("/v1/auth/login"), 1u);
  }
}

TEST_F(SessionsTest, LogoutSignsOutLocallyWhateverTheServiceSays) {
  ASSERT_TRUE(sessions().Login(Context::Background(), kUser, kPassword));
  service_.SetRoute("/v1/auth/logout", [](const ReceivedRequest&) {
    return JsonAnswer(500, R"({"error":{"code":"oops","message":"Logout broke"}})");
  });
  // The service's error is returned, yet session and store are already cleared, since that happens
  // before the request.
  Error err = sessions().Logout(Context::Background());
  EXPECT_EQ(err.Message(), "Logout broke");
  EXPECT_EQ(sessions().GetSession().Username, "");
  EXPECT_EQ(sessions().GetSession().Revision, 2u);
  EXPECT_EQ(credentials_->Stored(), wire::Login{});

  // Signed out already: no request; a failed clear is reported first.
  credentials_->failClear = true;
  // The first sign-out took the token away, so this one has only the clear to report and the count
  // stays at 1.
  err = sessions().Logout(Context::Background());
  EXPECT_EQ(err.Message(), "test: clear failed");
  EXPECT_EQ(service_.Count("/v1/auth/logout"), 1u);
}

// A handler's owner goes away right after it sets another one; a change
// being published on another thread at that moment must have ended by then.
TEST_F(SessionsTest, SettingAnotherHandlerWaitsForTheCallInProgress) {
  std::latch entered(1);
  std::atomic<bool> replaced{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> endedBeforeReplaced{false};
  sessions().SetOnChange([&](const wire::SessionInfo&) {
    entered.count_down();
    // Gives a setter that does not wait the time to return first.
    for (int i = 0; i < 100 && !replaced.load(); ++i) std::this_thread::sleep_for(1ms);
    ended = true;
  });
  std::thread signOut([&] { sessions().Logout(Context::Background()).IgnoreError(); });
  entered.wait();
  sessions().SetOnChange(nullptr);
  // Read before `replaced` is set: it is true only if SetOnChange returned after the handler had
  // finished.
  endedBeforeReplaced = ended.load();
  replaced = true;
  signOut.join();
  EXPECT_TRUE(endedBeforeReplaced);

  // The old handler is not called again.
  ended = false;
  sessions().Logout(Context::Background()).IgnoreError();
  EXPECT_FALSE(ended.load());
}

// Polls every 5 ms for up to 10 seconds and tests once more at the end, so a condition met during
// the last pause still counts.
bool WaitUntil(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

// Runs `fn` on a thread of its own and waits for it at most `limit`:
// whether it ended in time. A call still running is left to end later.
template <class Fn>
bool EndsWithin(std::chrono::milliseconds limit, Fn fn) {
  // Shared with the detached thread, so that a call ending after the limit still has a promise to
  // fulfil.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> f = ended->get_future();
  std::thread([fn = std::move(fn), ended]() mutable {
    fn();
    ended->set_value();
  }).detach();
  return f.wait_for(limit) == std::future_status::ready;
}

// A keychain whose prompt nobody answers (or a hung daemon) keeps no reader
// of the session waiting, nor the user: a sign-in goes on without it.
TEST_F(SessionsTest, AStoreThatNeverAnswersHoldsUpNoReaderOfTheSession) {
  credentials_->hang = true;
  auto restored = std::make_shared<std::promise<Error>>();
  std::future<Error> restore = restored->get_future();
  std::thread([s = &sessions(), restored] {
    restored->set_value(s->RestoreSession(Context::Background()).second);
  }).detach();
  // Makes sure that the load is really stuck in the store before the state is read.
  ASSERT_TRUE(WaitUntil([&] { return credentials_->hanging.load() == 1; }));

  // The state reads at once while the restore waits on the store.
  wire::SessionInfo info;
  ASSERT_TRUE(EndsWithin(1s, [&] { info = sessions().GetSession(); }))
      << "GetSession waits on the credentials store";
  EXPECT_EQ(info.Username, "");
  // The restore itself must still be waiting; otherwise the quick read above would prove nothing.
  EXPECT_EQ(restore.wait_for(200ms), std::future_status::timeout);

  // A sign-in ends the waiting read and answers after at most kStoreWait for
  // its own save, signed in, saying that the save has not been answered.
  Result<wire::SessionInfo> signedIn = Fail(Error::New("not answered"));
  // The sign-in spends up to 3 seconds waiting for its save, so 8 seconds leave room without
  // letting an endless wait pass.
  ASSERT_TRUE(EndsWithin(kStoreWait + 5s, [&] {
    signedIn = sessions().Login(Context::Background(), kUser, kPassword);
  }));
  ASSERT_TRUE(signedIn) << signedIn.error().Message();
  EXPECT_EQ(signedIn->Username, "ada");
  EXPECT_EQ(signedIn->Warning, kSavePendingWarning);
  // The sign-in ended the generation that the restore belonged to, which cancels its load and
  // gives it the cancellation error.
  ASSERT_EQ(restore.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Is(restore.get(), ErrCanceled()));

  // Signing out answers too; the save it overtook ends, the clear runs after
  // it once the store answers again, and nothing stays stored.
  credentials_->Store({"ada", std::string(kPassword)});
  Error out;
  ASSERT_TRUE(EndsWithin(kStoreWait + 5s, [&] { out = sessions().Logout(Context::Background()); }));
  // The clear had not run within kStoreWait, and its error comes before any from the sign-out
  // request.
  EXPECT_EQ(out.Message(), "keychain: clear: no answer");
  EXPECT_EQ(sessions().GetSession().Username, "");
  credentials_->hang = false;
  // The clear runs later on the store's own thread, so its effect has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return credentials_->Stored().Username.empty(); }));
  EXPECT_EQ(credentials_->hanging.load(), 0);
}

// Joins the event name and its JSON text with a blank, so that one string comparison covers both.
class RecordingEmitter : public Emitter {
 public:
  void Emit(std::string_view name, const json::RawJSON& payload) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(name) + " " + payload.text);
  }
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu
};

TEST_F(SessionsTest, AuthServiceCancelsTheJobBeforeSigningOut) {
  RecordingEmitter emitter;
  std::vector<std::string> order;
  // Noting the user at the moment of the call shows on which side of the sign-out it came. Reading
  // the session from a handler works because handlers are called without the mutex.
  auto cancelJob = [&] { order.push_back("cancel job, user=" + sessions().GetSession().Username); };
  sessions().SetOnChange(PublishSessionChanges(&emitter, cancelJob));
  AuthService auth(sessions(), cancelJob);
  ASSERT_TRUE(auth.Login(Context::Background(), kUser, kPassword));
  EXPECT_FALSE(auth.Logout(Context::Background()));
  // Once by the service before signing out, once by the signed-out event.
  EXPECT_EQ(order, (std::vector<std::string>{"cancel job, user=ada", "cancel job, user="}));
  ASSERT_EQ(emitter.events.size(), 2u);
  EXPECT_TRUE(emitter.events[0].starts_with(R"(auth:changed {"username":"ada","expiresAt":")"));
  // The signed-out event has an empty user, the zero time written out as year 1, and revision 2
  // after the sign-in's 1.
  EXPECT_EQ(emitter.events[1],
            R"(auth:changed {"username":"","expiresAt":"0001-01-01T00:00:00Z","revision":2})");
  EXPECT_EQ(auth.GetSession().Revision, 2u);
  client_.reset();  // before the locals its handler uses
}

}  // namespace
}  // namespace zelmar::apiclient::test
