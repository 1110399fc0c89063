// The native window of window mode, behind an interface so that a build
// without WebKitGTK still links (NewWindow then answers null).
//
// Thread safety: Run on the main thread, which then runs the GTK main loop;
// every other operation from any thread (each is marshalled onto that loop
// and waits for it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/application.h"
#include "system/desktop.h"

namespace zelmar::shell::internal {

// What the window shows, for checks.
struct WindowState {
  bool Exists = false;  // false before Run and after the window closed
  bool Visible = false;
  bool Minimised = false;
  bool Maximised = false;
  bool Decorated = true;
  int X = 0;  // the window's position on the screen
  int Y = 0;
  int Width = 0;
  int Height = 0;
  std::string Title;      // the window's title
  std::string PageTitle;  // the document's title
  unsigned long XID = 0;  // the X11 window, 0 on other displays
};

// The GTK style rule that paints the window's background (0xAABBGGRR) while
// the page has not drawn yet. Written without the process locale: GTK has
// switched to the user's by then, and its CSS parser wants a decimal point.
std::string BackgroundCSS(uint32_t background);

struct WindowSize {
  int Width = 0;
  int Height = 0;
  int MinWidth = 0;
  int MinHeight = 0;
};

// The first size and the minimum size of a window with `options` on a
// monitor whose work area (the screen less panels and docks) is
// `areaWidth` x `areaHeight`: each no larger than the area, so the whole
// window is on screen. An area that is not known (0 or less) changes nothing.
WindowSize FitToWorkArea(const WindowOptions& options, int areaWidth, int areaHeight);

class Window {
 public:
  virtual ~Window() = default;
  // Opens the window of `options.Window` on `url` and runs the main loop
  // until the window closes, Quit, SIGINT or SIGTERM; `onShown` runs on this
  // thread once the window is mapped.
  virtual Error Run(const Options& options, const std::string& url,
                    std::function<void()> onShown) = 0;
  virtual void Quit() = 0;
  virtual void Minimise() = 0;
  virtual void Maximise() = 0;
  virtual void Close() = 0;
  virtual Result<std::string> Dialog(const system::DialogRequest& request) = 0;
  virtual WindowState State() = 0;
  // A PNG of the visible web view.
  virtual Result<std::string> Snapshot() = 0;
  // Runs script in the page and answers its result as text.
  virtual Result<std::string> Evaluate(const std::string& script) = 0;
};

// The WebKitGTK window, or null when this build has none.
std::unique_ptr<Window> NewWindow();

// The window an application shows in window mode while it runs, else null
// (for checks of what the window shows).
Window* WindowOf(Application& app);

}  // namespace zelmar::shell::internal
