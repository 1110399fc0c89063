// Showing a file in the desktop's file manager.
#pragma once

#include <string>

#include "base/error.h"

namespace zelmar::system {

struct RevealOptions {
  // Runs the file manager's D-Bus ShowItems call.
  std::string GDBus = "gdbus";
  // Opens the folder when the D-Bus call fails.
  std::string Opener = "xdg-open";
};

// The file's URI: "file://" and the absolute path with every byte outside
// the unreserved characters and "/" percent-encoded.
std::string FileURI(const std::string& absPath);

// Selects the file in a file manager window: the freedesktop FileManager1
// ShowItems call on the session bus, else the opener on the file's folder.
// Errors: "system: reveal requires a path" for an empty path; the file's
// stat failure; the opener's failure when both ways fail.
Error RevealInFinder(const std::string& path, const RevealOptions& options = {});

}  // namespace zelmar::system
