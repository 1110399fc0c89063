// Test support for the service client: a real service on 127.0.0.1 that
// signs in, renews and answers with scripted routes, a clock the tests can
// move, an in-memory credentials store, and the log every test writes to.
//
// Every password and token the tests use holds "SECRET", so the log can be
// searched for leaks (log_guard_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/sessions.h"
#include "base/json.h"
#include "testsupport/http_server.h"
#include "wire/wire.h"

namespace zelmar::apiclient::test {

using zelmar::testsupport::JsonAnswer;
using zelmar::testsupport::ReceivedRequest;
using zelmar::testsupport::ScriptedResponse;
using zelmar::testsupport::TestHttpServer;

inline constexpr std::string_view kUser = "ada";
inline constexpr std::string_view kPassword = "pw-SECRET-1";
inline constexpr std::string_view kSecretMark = "SECRET";

// The wall clock of the client and the service, moved forward by tests.
class TestClock {
 public:
  Time Now() const { return Time::Now().Add(std::chrono::seconds(shift_.load())); }
  void Advance(std::chrono::seconds d) { shift_ += d.count(); }

 private:
  std::atomic<int64_t> shift_{0};
};

// Credentials kept in memory; failures can be switched on.
class MemoryCredentials : public Credentials {
 public:
  Result<wire::Login> Load(const Context& ctx) override {
    if (hangUntilDone(ctx)) return Fail(ctx.Err());
    std::lock_guard lock(mu_);
    ++loads;
    if (failLoad) return Fail(Error::New("test: load failed"));
    return stored;
  }
  Error Save(const Context& ctx, const wire::Login& login) override {
    if (hangUntilDone(ctx)) return ctx.Err();
    std::lock_guard lock(mu_);
    if (failSave) return Error::New("test: save failed");
    stored = login;
    return {};
  }
  Error Clear(const Context& ctx) override {
    if (hangUntilDone(ctx)) return ctx.Err();
    std::lock_guard lock(mu_);
    if (failClear) return Error::New("test: clear failed");
    stored = {};
    return {};
  }
  wire::Login Stored() {
    std::lock_guard lock(mu_);
    return stored;
  }
  void Store(wire::Login login) {
    std::lock_guard lock(mu_);
    stored = std::move(login);
  }

  // While `hang` is set a call waits, as on a keychain whose prompt nobody
  // answers: true when its context ended first, false to go on.
  bool hangUntilDone(const Context& ctx) {
    ++calls;
    if (!hang.load()) return false;
    ++hanging;
    while (hang.load() && !ctx.WaitFor(std::chrono::milliseconds(5))) {
    }
    --hanging;
    return ctx.Done();
  }

  std::atomic<bool> hang{false};
  std::atomic<int> calls{0}, hanging{0};
  std::mutex mu_;
  wire::Login stored;                                          // guarded by mu_
  int loads = 0;                                               // guarded by mu_
  bool failLoad = false, failSave = false, failClear = false;  // set before use
};

// The remote service as the client sees it. /v1/auth/login accepts kUser
// (trimmed by the client) with kPassword and issues tokens "tok-SECRET-N"
// valid for an hour of the test clock; other routes answer what the test
// scripts with Route (default 404).
class FakeService {
 public:
  using Route = std::function<ScriptedResponse(const ReceivedRequest&)>;

  FakeService() : server_([this](const ReceivedRequest& r) { return handle(r); }) {}

  std::string Origin() const { return server_.Origin(); }
  TestHttpServer& server() { return server_; }
  TestClock& clock() { return clock_; }

  void SetRoute(const std::string& target, Route route) {
    std::lock_guard lock(mu_);
    routes_[target] = std::move(route);
  }
  size_t Count(std::string_view target) const { return server_.Count(target); }
  std::vector<ReceivedRequest> Requests() const { return server_.Requests(); }
  // The last token issued, empty before the first sign-in.
  std::string LastToken() const {
    std::lock_guard lock(mu_);
    return issued_ == 0 ? "" : token(issued_);
  }

  static std::string token(int n) { return "tok-SECRET-" + std::to_string(n); }

  // The standard sign-in answer.
  ScriptedResponse Login(const ReceivedRequest& r) {
    wire::Login login;
    if (wire::Decode(r.Body, login) || login.Username != kUser || login.Password != kPassword) {
      return JsonAnswer(401,
                        R"({"error":{"code":"unauthorized","message":"Invalid credentials"}})");
    }
    wire::Session s{.Token = "",
                    .Username = login.Username,
                    .ExpiresAt = clock_.Now().Add(std::chrono::hours(1))};
    {
      std::lock_guard lock(mu_);
      s.Token = token(++issued_);
    }
    return JsonAnswer(200, json::Encode(s));
  }

 private:
  ScriptedResponse handle(const ReceivedRequest& r) {
    Route route;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find(r.Target);
      if (it != routes_.end()) route = it->second;
    }
    if (route) return route(r);
    if (r.Target == "/v1/auth/login") return Login(r);
    if (r.Target == "/v1/auth/logout") return ScriptedResponse{204};
    return JsonAnswer(404, R"({"error":{"code":"not_found","message":"No such route"}})");
  }

  TestClock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  int issued_ = 0;                       // guarded by mu_
  TestHttpServer server_;                // last: its threads call handle
};

// A client of `service` with `credentials` (may be null) and its clock.
inline std::unique_ptr<Client> NewClient(FakeService& service,
                                         std::shared_ptr<Credentials> credentials = nullptr) {
  Result<std::unique_ptr<Client>> client =
      Client::New(service.Origin(), std::nullopt, /*insecureLocal=*/true, std::move(credentials),
                  ClientOptions{.Now = [&service] { return service.clock().Now(); }});
  if (!client) {
    ADD_FAILURE() << client.error().Message();
    return nullptr;
  }
  return std::move(*client);
}

// Records every OnChange call.
class ChangeLog {
 public:
  Sessions::ChangeHandler Handler() {
    return [this](const wire::SessionInfo& info) {
      {
        std::lock_guard lock(mu_);
        infos_.push_back(info);
      }
      cv_.notify_all();
    };
  }
  // A renewal publishes after its waiters are released, so tests wait for
  // the change to arrive.
  std::vector<wire::SessionInfo> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return infos_.size() >= n; });
    return infos_;
  }
  std::vector<wire::SessionInfo> Infos() const {
    std::lock_guard lock(mu_);
    return infos_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<wire::SessionInfo> infos_;  // guarded by mu_
};

// Every log line written by this test process (log_guard_test.cpp installs
// the capturing logger).
std::vector<std::string> CapturedLog();

}  // namespace zelmar::apiclient::test
