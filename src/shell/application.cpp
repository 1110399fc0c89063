/*
 * Runs the shell from start to end: takes options from the environment, starts the server, shows
 * the interface in a window or a browser, and winds it all down. Run holds the main thread in one
 * of two loops; when that ends it calls the shutdown hook, then stops the server. Other threads
 * reach the loop through the window and browserLoop pointers, which share one mutex with
 * quitRequested. That flag stays set once raised, so a Quit that comes before the loop still takes
 * effect.
 */
#include "shell/application.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "logging/logger.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "shell/internal/cli_dialog.h"
#include "shell/internal/server.h"
#include "shell/internal/window.h"

namespace zelmar::shell {
namespace {

namespace net = boost::asio;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Writes the launch URL for whoever drives browser mode; only the owner may
// read it, since the URL carries the launch token.
Error WriteURLFile(const std::string& path, const std::string& url) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
  // O_CLOEXEC keeps the descriptor from programs the shell starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Errorf("shell: writing the URL file: %w", Error::FromErrno("open", path, errno));
  Error err;
  // The mode given to open counts for a newly created file alone; one that was already there is
  // narrowed here, before the URL goes in.
  if (::fchmod(fd, 0600) != 0) err = Error::FromErrno("chmod", path, errno);
  std::string text = url + "\n";
  if (!err && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    err = Error::FromErrno("write", path, errno);
  }
  // Closes after a failure too, so that the descriptor does not leak, and keeps the first error.
  if (::close(fd) != 0 && !err) err = Error::FromErrno("close", path, errno);
  if (err) return Errorf("shell: writing the URL file: %w", err);
  return {};
}

}  // namespace

struct Application::Internals {
  explicit Internals(const Options& o)
      : server(o.Assets.empty() ? EmbeddedAssets() : o.Assets, o.IOThreads) {}

  internal::Server server;
  std::function<void()> shutdownHook;
  // Needs no lock: Start and Run alone touch it, both on the main thread.
  bool started = false;

  std::mutex mu;
  std::unique_ptr<internal::Window> window;  // guarded by mu; set while Run shows it
  // Points at a local of Run, which clears it before the loop is destroyed.
  net::io_context* browserLoop = nullptr;    // guarded by mu; set while Run waits
  bool quitRequested = false;                // guarded by mu
};

// Null in browser mode, before Run has made a window, and once quitting has begun. The pointer may
// be used after the lock is gone because Run leaves the window object in place when it ends.
internal::Window* internal::WindowOf(Application& app) {
  std::lock_guard lock(app.in_->mu);
  return app.in_->quitRequested ? nullptr : app.in_->window.get();
}

bool WindowModeAvailable() {
  return internal::NewWindow() != nullptr;
}

Result<Options> OptionsFromEnvironment(Options base) {
  std::string mode = Getenv("ZELMAR_SHELL");
  if (mode == "window") {
    if (!WindowModeAvailable()) {
      return Fail(Error::New("shell: this build has no window mode (ZELMAR_SHELL=window)"));
    }
    base.Mode = ShellMode::kWindow;
  } else if (mode == "browser") {
    base.Mode = ShellMode::kBrowser;
  } else if (mode.empty()) {
    bool display = !Getenv("DISPLAY").empty() || !Getenv("WAYLAND_DISPLAY").empty();
    base.Mode = WindowModeAvailable() && display ? ShellMode::kWindow : ShellMode::kBrowser;
  } else {
    return Fail(Errorf("shell: ZELMAR_SHELL must be window or browser, not %q", mode));
  }
  if (std::string port = Getenv("ZELMAR_SHELL_PORT"); !port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character it cannot use: "8080x" yields 8080 with `end` on the
    // x and is refused for that. "70000" parses but is out of range, and "0" is refused, so a free
    // port can be asked for through `base` alone.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail(Errorf("shell: ZELMAR_SHELL_PORT is not a port: %q", port));
    }
    base.Port = static_cast<uint16_t>(value);
  }
  if (std::string file = Getenv("ZELMAR_SHELL_URL_FILE"); !file.empty()) base.URLFile = file;
  return base;
}

// in_ is built from options_, not from the moved-from parameter, which relies on options_ being
// declared first in the class.
Application::Application(Options options)
    : options_(std::move(options)), in_(std::make_unique<Internals>(options_)) {}

// Run has already stopped the server if it got to its end, so Stop must bear a second call.
Application::~Application() {
  in_->server.Stop();
}

void Application::Register(Service service) {
  in_->server.Register(std::move(service));
}

void Application::Handle(std::string prefix, serve::HttpHandler handler) {
  in_->server.Handle(std::move(prefix), std::move(handler));
}

void Application::OnShutdown(std::function<void()> hook) {
  in_->shutdownHook = std::move(hook);
}

Error Application::Start() {
  if (in_->started) return Error::New("shell: already started");
  if (Error err = in_->server.Start(options_.Port)) return err;
  in_->started = true;
  return {};
}

uint16_t Application::Port() const {
  return in_->server.Port();
}

std::string Application::LaunchURL() const {
  return in_->server.LaunchURL();
}

void Application::Publish(std::string_view name, const json::RawJSON& data) {
  in_->server.Publish(name, data);
}

// Starts the server if Start was not called. A failure after that is kept in runErr, so that the
// hook and the server's stop still follow; a failed Start returns at once without them.
Error Application::Run() {
  if (!in_->started) {
    if (Error err = Start()) return err;
  }
  Error runErr;
  if (options_.Mode == ShellMode::kWindow) {
    std::unique_ptr<internal::Window> window = internal::NewWindow();
    if (!window) {
      runErr = Error::New("shell: this build has no window mode");
    } else {
      internal::Window* w = window.get();
      bool quit;
      {
        // Storing the window and reading the flag under one lock leaves no gap: an earlier Quit
        // shows in the flag, a later one finds the window.
        std::lock_guard lock(in_->mu);
        in_->window = std::move(window);
        quit = in_->quitRequested;
      }
      if (!quit && !options_.URLFile.empty()) {
        Result<std::string> url = in_->server.AnotherLaunchURL();
        runErr = url ? WriteURLFile(options_.URLFile, *url) : url.error();
      }
      if (!quit && !runErr) {
        logging::Info("shell: opening window");
        runErr = w->Run(options_, LaunchURL(), options_.OnStarted);
      }
      std::lock_guard lock(in_->mu);
      // The window object stays: other threads may still hold it for a call
      // that now does nothing.
      in_->quitRequested = true;
    }
  } else {
    net::io_context loop;
    auto guard = net::make_work_guard(loop);
    net::signal_set signals(loop, SIGINT, SIGTERM);
    // From here SIGINT and SIGTERM no longer end the process by themselves; one that comes before
    // loop.run() is handled once the loop runs.
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
      if (!ec) logging::Info("shell: interrupted", {{"signal", signal}});
      loop.stop();
    });
    {
      std::lock_guard lock(in_->mu);
      in_->browserLoop = &loop;
      // A Quit before this point found no loop to stop. Stopping it now makes the later run()
      // return at once.
      if (in_->quitRequested) loop.stop();
    }
    if (!options_.URLFile.empty()) runErr = WriteURLFile(options_.URLFile, LaunchURL());
    std::thread opener;
    if (!runErr) {
      // The terminal is the one place a user always sees, whether or not a
      // browser opens; it is not the log, which never carries the token.
      std::string notice =
          "Zelmar: open this address in your browser (it lets one browser in, once):\n" +
          LaunchURL() + "\n";
      std::fwrite(notice.data(), 1, notice.size(), stderr);
      std::fflush(stderr);
      if (!options_.Opener.empty()) {
        // RunProcess reports an exit status, so it gets a thread of its own while the main thread
        // enters the loop. A failure is merely logged, as the address is already on the terminal.
        opener = std::thread([program = options_.Opener, url = LaunchURL()] {
          Result<platform::ExitStatus> r =
              platform::RunProcess(Context::Background(), {.Path = program, .Args = {url}}, {}, {});
          if (!r) {
            logging::Warn("shell: opening the browser failed", {{"err", r.error()}});
          } else if (!r->Success()) {
            logging::Warn("shell: opening the browser failed", {{"status", r->String()}});
          }
        });
      }
      logging::Info("shell: browser mode", {{"port", static_cast<int>(Port())}});
      if (options_.OnStarted) options_.OnStarted();
      loop.run();
    }
    {
      // Quit posts to the loop while holding mu, so after this block it can no longer reach a loop
      // about to be destroyed.
      std::lock_guard lock(in_->mu);
      in_->browserLoop = nullptr;
      in_->quitRequested = true;
    }
    // Destroying a joinable std::thread would terminate the process.
    if (opener.joinable()) opener.join();
  }
  if (in_->shutdownHook) {
    // Taken out before the call so that it runs once; the explicit null is needed because a
    // moved-from std::function has no specified state.
    auto hook = std::move(in_->shutdownHook);
    in_->shutdownHook = nullptr;
    hook();
  }
  in_->server.Stop();
  return runErr;
}

void Application::Quit() {
  internal::Window* window = nullptr;
  {
    std::lock_guard lock(in_->mu);
    if (!in_->quitRequested) window = in_->window.get();
    in_->quitRequested = true;
    if (in_->browserLoop) {
      net::io_context* loop = in_->browserLoop;
      // The handler runs later without mu, so it uses its own copy of the pointer instead of
      // reading browserLoop.
      net::post(*loop, [loop] { loop->stop(); });
    }
  }
  // Not under the lock: the window answers from its own loop.
  if (window) window->Quit();
}

// In window mode too, the dialog programs step in while there is no window or once quitting has
// begun. The lock is released first, since a dialog can wait on the user and would hold up Quit.
Result<std::string> Application::OpenDialog(const system::DialogRequest& request) {
  internal::Window* window = nullptr;
  {
    std::lock_guard lock(in_->mu);
    if (options_.Mode == ShellMode::kWindow && !in_->quitRequested) window = in_->window.get();
  }
  if (window) return window->Dialog(request);
  return internal::RunCLIDialog(options_.DialogPrograms, request);
}

void Application::Minimise() {
  if (internal::Window* w = internal::WindowOf(*this)) w->Minimise();
}

void Application::Maximise() {
  if (internal::Window* w = internal::WindowOf(*this)) w->Maximise();
}

void Application::Close() {
  if (internal::Window* w = internal::WindowOf(*this)) w->Close();
}

std::string Application::Platform() const {
  return options_.Mode == ShellMode::kWindow ? "linux" : "web";
}

}  // namespace zelmar::shell
