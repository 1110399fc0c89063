// The desktop shell: the loopback server that carries the interface files,
// the mounted HTTP handlers and the /bridge WebSocket, and the mode that
// shows the interface: a frameless WebKitGTK window, or the user's browser.
//
// Typical use (the application's start-up):
//
//   shell::Application app(shell::OptionsFromEnvironment({}));
//   app.Register(shell::Service{"SystemService", {...}});
//   app.Handle("/media/", [&media](const serve::HttpRequest& r) { return media.Serve(r); });
//   app.OnShutdown([&] { ... });
//   if (Error err = app.Start()) ...;
//   Error err = app.Run();  // until the window closes or SIGINT/SIGTERM
//
// Bridge protocol (text frames, JSON):
//   in:  {"t":"call","id":N,"service":S,"method":M,"args":[...]}  {"t":"cancel","id":N}
//   out: {"t":"result","id":N,"ok":true,"value":V}  {"t":"result","id":N,"ok":false,"error":T}
//        {"t":"event","name":E,"data":D}
// Each call runs on a thread of its own with a context that a cancel frame
// or the connection's end cancels. Frames of one connection leave in the
// order they were produced; events go to every connection.
// Limits: a frame holds at most 64 MiB and nests arrays and objects at most
// 64 levels deep (the frame's own object counting as one). Every frame with
// an integer "id" other than a cancel is answered by a result frame: a frame
// nested too deep, of an unknown type or a malformed call gets ok:false with
// the reason. A frame without a readable id (not JSON, not an object, an id
// that is no 64-bit integer) ends the connection with close code 1008, so
// that no caller waits for an answer that cannot come; a frame over the size
// limit ends it with 1009.
//
// Access: the launch URL carries a one-time token, exchanged for an
// HttpOnly, SameSite=Strict session cookie; every request needs the cookie
// and exactly one Host of 127.0.0.1, localhost or [::1] with the server's
// port, and an absolute-form target must name that same host; the upgrade to
// /bridge also needs exactly one such Origin. Neither secret is logged. A
// request whose body cannot be delimited for certain (a transfer coding
// other than chunked alone, or one together with Content-Length) is answered
// 400 and its connection closed.
//
// Thread safety: construct, Register, Handle, OnShutdown, Start and Run on
// the main thread (Run blocks it). Publish, Quit, LaunchURL, the dialogs and
// the window buttons may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "serve/http_answer.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "system/desktop.h"

namespace zelmar::shell {

class Application;
namespace internal {
class Window;
Window* WindowOf(Application& app);
}  // namespace internal

enum class ShellMode { kWindow, kBrowser };

struct WindowOptions {
  // The window's name: its widget name and X window role.
  std::string Name = "main";
  std::string Title = "Zelmar";
  // The first size, made smaller where the monitor's work area is.
  int Width = 1200;
  int Height = 920;
  int MinWidth = 1024;
  int MinHeight = 740;
  // 0xAABBGGRR: red in the lowest byte.
  uint32_t Background = 0xff171717;
  bool Frameless = true;
};

struct Options {
  std::string Name = "Zelmar";
  std::string Description = "Clip videos into short subtitled snippets.";
  // Reverse-DNS identity shared with the desktop entry, the icon and the
  // metainfo: the program name GTK reports (X11 WM_CLASS instance, Wayland
  // app id); empty keeps the toolkit's.
  std::string ApplicationID = {};
  // PNG bytes of the application icon; empty leaves the toolkit's default.
  std::string_view Icon = {};
  ShellMode Mode = ShellMode::kBrowser;
  // 0 picks a free port.
  uint16_t Port = 0;
  // The interface files; empty serves EmbeddedAssets().
  std::span<const Asset> Assets = {};
  WindowOptions Window = WindowOptions();
  // Where to write a launch URL (mode 0600), when set: browser mode's own;
  // in window mode one with a token of its own, so that a browser (or a
  // check) can join the window's session once.
  std::string URLFile = {};
  // Browser mode: the program that opens the launch URL; empty opens nothing.
  std::string Opener = "xdg-open";
  // Browser mode: the dialog programs tried in order when found on PATH.
  std::vector<std::string> DialogPrograms = {"zenity", "kdialog"};
  // Called on the main thread once the interface is being shown (the window
  // is up, or the browser was asked to open it).
  std::function<void()> OnStarted = {};
  int IOThreads = 2;
};

// `base` completed from the environment: ZELMAR_SHELL=window|browser (by
// default window when this build has WebKitGTK and DISPLAY or
// WAYLAND_DISPLAY is set), ZELMAR_SHELL_PORT, ZELMAR_SHELL_URL_FILE.
// An unusable value is an error.
Result<Options> OptionsFromEnvironment(Options base);

// Whether this build carries the WebKitGTK window.
bool WindowModeAvailable();

class Application final : public system::Desktop {
 public:
  explicit Application(Options options);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Before Start.
  void Register(Service service);
  void Handle(std::string prefix, serve::HttpHandler handler);
  // Runs once when Run ends, before the server stops.
  void OnShutdown(std::function<void()> hook);

  // Binds the server; the interface can connect from here on.
  Error Start();
  uint16_t Port() const;
  // The URL that opens the interface; it carries the launch token until the
  // token is redeemed. Never log it.
  std::string LaunchURL() const;

  // Shows the interface in the mode of the options and blocks until the
  // window closes, Quit is called, or (browser mode) SIGINT or SIGTERM
  // arrives; then runs the shutdown hook and stops the server.
  Error Run();
  void Quit();

  ShellMode mode() const { return options_.Mode; }

  // The event bus: sends the event to every connected interface.
  void Publish(std::string_view name, const json::RawJSON& data);

  // system::Desktop
  Result<std::string> OpenDialog(const system::DialogRequest& request) override;
  void Minimise() override;
  void Maximise() override;
  void Close() override;
  std::string Platform() const override;

  struct Internals;

 private:
  friend internal::Window* internal::WindowOf(Application& app);

  Options options_;
  std::unique_ptr<Internals> in_;
};

}  // namespace zelmar::shell
