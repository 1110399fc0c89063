// The reference speech service as a test peer: the real executable on the
// loopback port of a build's service origin, with the user "dev". Test code
// only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/process.h"

namespace zelmar::testsupport {

// Where test services keep their speech models: ZELMAR_SPEECH_TEST_CACHE,
// else a folder in the system's temporary folder.
inline std::string SpeechCache() {
  if (const char* v = std::getenv("ZELMAR_SPEECH_TEST_CACHE"); v && *v) return v;
#ifdef ZELMAR_SPEECH_TEST_CACHE
  return ZELMAR_SPEECH_TEST_CACHE;
#else
  return (std::filesystem::temp_directory_path() / "zelmar-speech-cache").string();
#endif
}

class SpeechService {
 public:
  static constexpr std::string_view kUser = "dev";
  static constexpr std::string_view kPassword = "spoken-secret";

  // `env` is the service's whole environment; the password is added to it.
  // The users file goes into `folder`.
  SpeechService(const std::string& executable, const std::string& origin,
                const std::filesystem::path& folder, std::vector<std::string> env) {
    port_ = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    // Every test that serves the build's origin holds this port's lock while
    // it does: test executables run side by side.
    std::string lock = (std::filesystem::path(::testing::TempDir()) /
                        ("zelmar-test-port-" + std::to_string(port_) + ".lock"))
                           .string();
    lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
      ADD_FAILURE() << "cannot lock " << lock;
      return;
    }
    platform::ProcessSpec process;
    process.Path = executable;
    process.Args = {"serve", "--users", (folder / "users.json").string(), "--listen",
                    "127.0.0.1:" + std::to_string(port_), "--hash-iterations", "1000",
                    // The smallest Whisper model, fetched once into a cache
                    // the build's tests share.
                    "--model", "openai/whisper-tiny", "--cache", SpeechCache()};
    env.push_back("ZELMAR_SERVICE_PASSWORD=" + std::string(kPassword));
    // The model hub's settings of this machine, which downloads need.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("HF_")) env.emplace_back(*e);
    }
    process.Env = std::move(env);
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    runner_ = std::thread([this, process, ctx] {
      platform::RunProcess(
          ctx, process, [this](std::string_view c) { log_.append(c); },
          [this](std::string_view c) { log_.append(c); })
          .IgnoreError();
    });
    using namespace std::chrono_literals;
    // A first use fetches and prepares the model.
    for (auto end = std::chrono::steady_clock::now() + 180s;
         !ready_ && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      ready_ = Accepts();
    }
  }
  ~SpeechService() {
    Stop();
    if (lock_ >= 0) ::close(lock_);
  }
  SpeechService(const SpeechService&) = delete;
  SpeechService& operator=(const SpeechService&) = delete;

  void Stop() {
    if (!runner_.joinable()) return;
    stop_();
    runner_.join();
  }
  bool ready() const { return ready_; }
  // What it wrote; complete once stopped.
  const std::string& log() const { return log_; }

 private:
  bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  uint16_t port_ = 0;
  int lock_ = -1;
  CancelFunc stop_;
  std::thread runner_;
  std::string log_;  // written by the runner thread only
  bool ready_ = false;
};

}  // namespace zelmar::testsupport
