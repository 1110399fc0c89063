// An X server of a test's own (Xvfb on a display it picks itself), for
// window-mode checks. Test code only.
#pragma once

#include <future>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/process.h"

namespace zelmar::shell::testing {

class XServer {
 public:
  // `program` is the Xvfb executable; display() is empty when it did not start.
  XServer(const std::string& program, int width, int height) {
    std::promise<std::string> display;
    std::future<std::string> named = display.get_future();
    thread_ = std::thread([this, program, width, height, p = std::move(display)]() mutable {
      bool told = false;
      std::string out;
      platform::RunProcess(cc_.ctx,
                           {.Path = program,
                            .Args = {"-displayfd", "1", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten", "tcp"}},
                           [&](std::string_view chunk) {
                             out.append(chunk);
                             if (!told && out.find('\n') != std::string::npos) {
                               told = true;
                               p.set_value(":" + out.substr(0, out.find('\n')));
                             }
                           },
                           {})
          .IgnoreError();
      if (!told) p.set_value("");
    });
    display_ = named.get();
  }
  ~XServer() {
    cc_.cancel();
    thread_.join();
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  CancelableContext cc_ = WithCancel(Context::Background());
  std::thread thread_;
  std::string display_;
};

}  // namespace zelmar::shell::testing
