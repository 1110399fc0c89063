// Runs a piece of a test under a locale that writes and reads numbers with a
// decimal comma, as the process does once the window toolkit has switched to
// a Norwegian or Russian user's locale. Test code only.
#pragma once

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "testsupport/test_folder.h"

namespace zelmar::testsupport {

// nb_NO is compiled into a folder of its own with localedef, so the test
// does not depend on the locales the machine happens to have.
class CommaLocale {
 public:
  CommaLocale() : dir_("zelmar-locale") {
    std::string cmd = "localedef -i nb_NO -f UTF-8 '" + (dir_ / "nb_NO.UTF-8") + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    if (const char* old = std::getenv("LOCPATH")) oldLocPath_ = old;
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    active_ = std::setlocale(LC_ALL, "nb_NO.UTF-8") != nullptr;
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    if (oldLocPath_) {
      ::setenv("LOCPATH", oldLocPath_->c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // Whether the process runs under the comma locale now; a test skips when
  // no such locale could be made.
  bool Active() const { return active_; }

 private:
  TestFolder dir_;
  std::optional<std::string> oldLocPath_;
  bool active_ = false;
};

}  // namespace zelmar::testsupport
