// Open dialogs of browser mode through a dialog program found on PATH
// (zenity, then kdialog).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "system/desktop.h"

namespace zelmar::shell::internal {

// The argument list for `program` (its base name decides the dialect).
std::vector<std::string> DialogArguments(const std::string& program,
                                         const system::DialogRequest& request);

// Runs the first of `programs` that is on PATH; cancel gives empty text.
// "shell: no dialog program found (zenity or kdialog)" when none is.
Result<std::string> RunCLIDialog(const std::vector<std::string>& programs,
                                 const system::DialogRequest& request);

}  // namespace zelmar::shell::internal
