// What the system operations need from the desktop shell: file dialogs, the
// window buttons and the name of the platform the interface runs on.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zelmar::system {

struct DialogFilter {
  std::string DisplayName;  // shown in the dialog's type menu
  std::string Pattern;      // glob patterns separated by ";": "*.mp4;*.mov"
};

struct DialogRequest {
  std::string Title;
  bool Folders = false;  // folders may be chosen
  bool Files = true;     // files may be chosen
  std::vector<DialogFilter> Filters = {};
  std::string StartDir = {};  // empty: the dialog's default
};

// Threads: every operation may be called from any thread but the one that
// runs the window's main loop. In window mode the dialog and the buttons are
// carried over to that loop; OpenDialog then waits for it, so a call from the
// loop's own thread would wait for itself. In browser mode the dialog is a
// child program (zenity, kdialog) on the calling thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows a modal single-selection open dialog and blocks the calling thread
  // until the user answers (no time limit): the chosen path, empty when
  // cancelled, or the failure to show it. Hold no lock another caller needs
  // while it waits.
  virtual Result<std::string> OpenDialog(const DialogRequest& request) = 0;
  // The window buttons; each does nothing without a window.
  virtual void Minimise() = 0;
  virtual void Maximise() = 0;
  virtual void Close() = 0;
  // "linux" in a window, "web" in a browser.
  virtual std::string Platform() const = 0;
};

}  // namespace zelmar::system
