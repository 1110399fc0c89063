// A temporary folder for test and benchmark code, without the test framework
// (benchmarks build without it). Test code only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zelmar::testsupport {

// A fresh folder `prefix`-XXXXXX under `parent`, removed with everything in it
// when the value goes. The path is canonical (tests compare it with the paths
// programs print); empty when the folder could not be made.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix, const std::filesystem::path& parent =
                                                   std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = std::filesystem::canonical(pattern).string();
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace zelmar::testsupport
