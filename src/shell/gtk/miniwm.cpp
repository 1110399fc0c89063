/*
 * Acts as the window manager of an X display for tests. The constructor claims the role on the
 * root window, announces what it supports and then starts a thread that runs the event loop. That
 * loop answers map, configure and client messages, and records each window's state both in a map
 * and in the window's properties. After construction the main connection belongs to the loop, so
 * calls from other threads open short-lived connections of their own.
 */
#include "shell/gtk/miniwm.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <map>
#include <set>
#include <vector>

namespace zelmar::shell::testing {

// The connection and the window states behind MiniWM, kept here so that the header needs no Xlib.
struct MiniWM::X {
  Display* dpy = nullptr;
  Window root = 0;
  std::map<Window, std::set<Atom>> states;  // loop thread only
  Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

  // Publishes the whole set in place of the old property. Format 32 makes Xlib read an array of
  // longs, which is what Atom is; a window not seen before gets an empty list.
  void writeState(Window w) {
    std::vector<Atom> atoms(states[w].begin(), states[w].end());
    XChangeProperty(dpy, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  }

  void setWMState(Window w, long state) {
    // The second item is the icon window; there is none.
    long data[2] = {state, 0};
    XChangeProperty(dpy, w, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(data), 2);
  }
};

MiniWM::MiniWM(const std::string& display, int width, int height)
    : x_(std::make_unique<X>()), width_(width), height_(height) {
  X& x = *x_;
  x.dpy = XOpenDisplay(display.c_str());
  // Without a display no thread starts and ok() answers false.
  if (!x.dpy) return;
  x.root = DefaultRootWindow(x.dpy);
  // Makes the server send map and configure requests here instead of carrying them out. Just one
  // client at a time can hold this on a root window.
  XSelectInput(x.dpy, x.root, SubstructureRedirectMask | SubstructureNotifyMask);
  Atom supported[] = {x.atom("_NET_WM_STATE"),
                      x.atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                      x.atom("_NET_WM_STATE_MAXIMIZED_HORZ"),
                      x.atom("_NET_WM_STATE_HIDDEN"),
                      x.atom("_NET_SUPPORTING_WM_CHECK"),
                      x.atom("_NET_WM_MOVERESIZE"),
                      x.atom("_NET_WORKAREA")};
  XChangeProperty(x.dpy, x.root, x.atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(supported), 7);
  Window check = XCreateSimpleWindow(x.dpy, x.root, 0, 0, 1, 1, 0, 0, 0);
  // EWMH wants the property on both windows, each naming the check window, as proof that a manager
  // is alive.
  for (Window w : {x.root, check}) {
    XChangeProperty(x.dpy, w, x.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
  }
  XChangeProperty(x.dpy, check, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("miniwm"), 6);
  XSync(x.dpy, False);
  SetWorkArea(width, height);
  thread_ = std::thread([this] { loop(); });
}

MiniWM::~MiniWM() {
  // The loop sees the flag within about 50 ms; the connection is closed only after the thread has
  // ended.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (x_->dpy) XCloseDisplay(x_->dpy);
}

bool MiniWM::ok() const {
  return x_->dpy != nullptr;
}

// Needs ok() to be true, as does Click: the display's name is taken from the open connection.
void MiniWM::SetWorkArea(int width, int height) {
  // A connection of its own: the loop thread owns the other one.
  Display* d = XOpenDisplay(DisplayString(x_->dpy));
  if (!d) return;
  long area[4] = {0, 0, width, height};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(d, False);
  XCloseDisplay(d);
}

void MiniWM::Click(int px, int py) {
  // A connection of its own: the loop thread owns the other one.
  Display* d = XOpenDisplay(DisplayString(x_->dpy));
  if (!d) return;
  XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  // The release is delayed by 100 ms, so the press lasts as long as a real one.
  XTestFakeButtonEvent(d, 1, False, 100);
  XSync(d, False);
  XCloseDisplay(d);
}

void MiniWM::loop() {
  X& x = *x_;
  pollfd pfd{ConnectionNumber(x.dpy), POLLIN, 0};
  while (!stop_) {
    // Looks at Xlib's own queue first, since events already read from the socket would not wake
    // poll. The 50 ms limit lets the loop notice stop_.
    if (XPending(x.dpy) == 0) {
      poll(&pfd, 1, 50);
      continue;
    }
    XEvent e;
    XNextEvent(x.dpy, &e);
    if (e.type == MapRequest) {
      Window w = e.xmaprequest.window;
      // Being mapped ends the minimised state, so both properties are updated before the window
      // appears.
      x.states[w].erase(x.atom("_NET_WM_STATE_HIDDEN"));
      x.writeState(w);
      x.setWMState(w, NormalState);
      XMapWindow(x.dpy, w);
    } else if (e.type == ConfigureRequest) {
      const XConfigureRequestEvent& r = e.xconfigurerequest;
      XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
      // Grants the request unchanged; the mask says which of the fields count.
      XConfigureWindow(x.dpy, r.window, static_cast<unsigned>(r.value_mask), &c);
    } else if (e.type == ClientMessage) {
      Window w = e.xclient.window;
      if (e.xclient.message_type == x.atom("WM_CHANGE_STATE") &&
          e.xclient.data.l[0] == IconicState) {
        x.states[w].insert(x.atom("_NET_WM_STATE_HIDDEN"));
        x.writeState(w);
        x.setWMState(w, IconicState);
        XUnmapWindow(x.dpy, w);
      } else if (e.xclient.message_type == x.atom("_NET_WM_MOVERESIZE")) {
        constexpr long kMove = 8;
        // Counts the request without moving the window.
        if (e.xclient.data.l[2] == kMove) ++moves_;
      } else if (e.xclient.message_type == x.atom("_NET_WM_STATE")) {
        long action = e.xclient.data.l[0];  // 0 remove, 1 add, 2 toggle
        Atom vert = x.atom("_NET_WM_STATE_MAXIMIZED_VERT");
        // Compared with the state after the changes, so the window is resized only when maximising
        // really begins or ends.
        bool wasMax = x.states[w].contains(vert);
        // One message can change two states, typically both maximised directions; an unused slot
        // is None. Toggling (2) a state that is set removes it.
        for (int i = 1; i <= 2; ++i) {
          Atom a = static_cast<Atom>(e.xclient.data.l[i]);
          if (a == None) continue;
          bool want = action == 1 || (action == 2 && !x.states[w].contains(a));
          if (want) {
            x.states[w].insert(a);
          } else {
            x.states[w].erase(a);
          }
        }
        bool isMax = x.states[w].contains(vert);
        x.writeState(w);
        if (isMax && !wasMax) {
          // Fills the size given to the constructor, whatever work area was published since.
          XMoveResizeWindow(x.dpy, w, 0, 0, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_));
        } else if (!isMax && wasMax) {
          // Restoring uses a fixed size and position; the earlier geometry is not remembered.
          XMoveResizeWindow(x.dpy, w, 0, 0, 1200, 920);
        }
      }
    }
    XFlush(x.dpy);
  }
}

}  // namespace zelmar::shell::testing
