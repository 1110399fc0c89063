// Test support shared by every package's tests: a temporary folder with
// files and small shell scripts. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "testsupport/temp_folder.h"

namespace zelmar::testsupport {

// A fresh folder under the test temporary folder, removed with everything in
// it when the value goes.
class TestFolder : public TempFolder {
 public:
  explicit TestFolder(std::string_view prefix = "zelmar-test")
      : TempFolder(prefix, ::testing::TempDir()) {
    // The test cannot go on without it: an empty path would put its files
    // under the root folder.
    if (path().empty()) {
      ADD_FAILURE() << "mkdtemp " << prefix << "-XXXXXX under " << ::testing::TempDir();
      throw std::runtime_error("no test folder");
    }
  }

  // Writes `content` to `name` (parents created) and returns its path.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    std::string file = *this / name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    ::chmod(file.c_str(), mode);
    return file;
  }

  // An executable /bin/sh script with `body`; returns its path.
  std::string script(std::string_view name, std::string_view body) const {
    return write(name, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  }
};

}  // namespace zelmar::testsupport
