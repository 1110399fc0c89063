// Just enough of a window manager for GDK to see its windows minimised and
// maximised under a bare X server: it maps what asks to be mapped and keeps
// _NET_WM_STATE and WM_STATE as the window buttons ask, and publishes a work
// area.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace zelmar::shell::testing {

class MiniWM {
 public:
  MiniWM(const std::string& display, int width, int height);
  ~MiniWM();
  bool ok() const;
  // How many _NET_WM_MOVERESIZE move requests arrived (a window drag).
  int Moves() const { return moves_; }
  // The part of the screen left to windows (_NET_WORKAREA), from the top
  // left corner; the whole screen at first.
  void SetWorkArea(int width, int height);
  // Presses and releases the primary button at a point of the screen, as a
  // person would (XTest).
  void Click(int x, int y);

 private:
  struct X;
  void loop();
  std::unique_ptr<X> x_;
  int width_, height_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> moves_ = 0;
  std::thread thread_;
};

}  // namespace zelmar::shell::testing
