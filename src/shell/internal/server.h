// The loopback HTTP and WebSocket server behind Application.
//
// Thread safety: Handle and Register before Start; Publish, LaunchURL and
// Port from any thread after Start; Stop once, from the thread that owns the
// server.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "serve/http_answer.h"
#include "shell/assets.h"
#include "shell/bridge.h"

namespace zelmar::shell::internal {

class Server {
 public:
  Server(std::span<const Asset> assets, int ioThreads);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Handle(std::string prefix, serve::HttpHandler handler);
  void Register(Service service);

  // Binds 127.0.0.1:port (0 picks a free port) and starts serving.
  Error Start(uint16_t port);
  uint16_t Port() const;
  // http://127.0.0.1:P/?token=T while the token has not been redeemed.
  std::string LaunchURL() const;
  // A launch URL with a one-time token of its own (Access::AnotherToken).
  Result<std::string> AnotherLaunchURL();

  // Sends the event to every connected interface.
  void Publish(std::string_view name, const json::RawJSON& data);

  // Closes every connection, cancels the running calls and waits for them.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelmar::shell::internal
