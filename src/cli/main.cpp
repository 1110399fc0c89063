// The entry of zelmar-cli.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/build_settings.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "logging/logger.h"

namespace {

using namespace zelmar;

void write(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// The log goes to --log FILE, or nowhere: standard output is the
// command's own.
bool installLogger(const std::string& path) {
  if (path.empty()) {
    logging::SetDefault(logging::Logger([](std::string_view) {}));
    return true;
  }
  FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return false;
  logging::SetDefault(logging::Logger([f](std::string_view line) { write(f, line); }));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    // Nothing asked is a mistake, as in any other command line tool.
    write(stderr, cli::Usage());
    return cli::kExitUsage;
  }
  Result<cli::Invocation> inv = cli::Parse(args);
  if (!inv) {
    write(stderr, inv.error().Message() + "\n");
    return cli::kExitUsage;
  }
  if (inv->command == cli::Command::kHelp) {
    write(stdout, cli::Usage());
    return cli::kExitDone;
  }
  if (inv->command == cli::Command::kVersion) {
    write(stdout, std::string(app::Build().Version) + "\n");
    return cli::kExitDone;
  }
  if (!installLogger(inv->logFile)) {
    write(stderr, "zelmar-cli: cannot open the log file " + inv->logFile + "\n");
    return cli::kExitUsage;
  }

  // SIGINT and SIGTERM are blocked before any other thread exists and taken
  // by one thread of their own, so that no other thread is interrupted;
  // child processes start with no signal blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);  // from main: the command has ended
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  cli::Interruption stop;
  std::thread watcher([&] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) == 0) {
      if (sig == SIGUSR1) return;
      stop.Interrupt();
    }
  });

  cli::Style style = cli::StyleFor(inv->output, ::isatty(STDOUT_FILENO) == 1);
  // Status writes its report by itself.
  if (inv->command == cli::Command::kStatus) style = cli::Style::kQuiet;
  auto out = std::make_shared<cli::Output>(
      style, [](std::string_view t) { write(stdout, t); },
      [](std::string_view t) { write(stderr, t); });
  // The bar's elapsed time counts every second, events or not.
  std::mutex tickMu;
  std::condition_variable tickWake;
  bool finished = false;
  std::thread ticker([&] {
    std::unique_lock lock(tickMu);
    while (!tickWake.wait_for(lock, std::chrono::seconds(1), [&] { return finished; })) {
      out->Tick();
    }
  });
  int code = cli::Run(*inv, out, stop);
  {
    std::lock_guard lock(tickMu);
    finished = true;
  }
  tickWake.notify_all();
  ticker.join();
  out->End(code);

  pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
  return code;
}
