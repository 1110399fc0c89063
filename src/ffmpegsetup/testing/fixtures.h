// Test support: temporary folders, wrapper scripts around the real tools,
// and zip archives built with libzip (with a patcher for the entries libzip
// refuses to write: repeated names and lying sizes). Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/test_folder.h"

namespace zelmar::ffmpegsetup::testing {

inline constexpr const char* kSystemFFmpeg = "/usr/bin/ffmpeg";
inline constexpr const char* kSystemFFprobe = "/usr/bin/ffprobe";

// A fresh folder, removed with everything in it when the value goes.
class TempDir : public testsupport::TestFolder {
 public:
  TempDir() : TestFolder("zelmar-setup") {}
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Wrapper scripts in `dir` that count every start in `<dir>/starts` and run
// the real tools; names as given (".exe" for the windows layout).
inline void CountingPair(const TempDir& tmp, const std::string& sub,
                         const std::string& ffmpegName = "ffmpeg",
                         const std::string& ffprobeName = "ffprobe") {
  std::string counter = tmp / (sub + "/starts");
  tmp.script(sub + "/" + ffmpegName,
             "echo x >> '" + counter + "'\nexec " + kSystemFFmpeg + " \"$@\"");
  tmp.script(sub + "/" + ffprobeName,
             "echo x >> '" + counter + "'\nexec " + kSystemFFprobe + " \"$@\"");
}

inline int Starts(const TempDir& tmp, const std::string& sub) {
  std::string text = ReadFile(tmp / (sub + "/starts"));
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

struct ZipEntry {
  std::string Name;
  std::string Content = {};
  std::string FromFile = {};        // the content is this file's
  std::optional<mode_t> Mode = {};  // Unix mode with type bits, as a Unix zipper records it
};

// Writes a zip of `entries` (deflated, in order) to `path` and returns its bytes.
inline std::string BuildZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    ADD_FAILURE() << "zip_open " << path << ": " << code;
    return {};
  }
  for (const ZipEntry& e : entries) {
    zip_source_t* src = e.FromFile.empty()
                            ? zip_source_buffer(za, e.Content.data(), e.Content.size(), 0)
                            : zip_source_file(za, e.FromFile.c_str(), 0, -1);
    zip_int64_t idx = zip_file_add(za, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      ADD_FAILURE() << "zip_file_add " << e.Name << ": " << zip_strerror(za);
      zip_source_free(src);
      continue;
    }
    if (e.Mode) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*e.Mode) << 16);
    }
  }
  if (zip_close(za) != 0) {
    ADD_FAILURE() << "zip_close: " << zip_strerror(za);
    zip_discard(za);
  }
  return ReadFile(path);
}

// Rewrites the entry called `name` in a finished zip: a new name of the same
// length and, when given, a declared uncompressed size, in both the central
// directory and the local header.
inline void PatchEntry(std::string& zipBytes, std::string_view name, std::string_view newName,
                       std::optional<uint32_t> declaredSize = std::nullopt) {
  ASSERT_EQ(name.size(), newName.size());
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(zipBytes[at]) |
                                 static_cast<uint8_t>(zipBytes[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) zipBytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  size_t eocd = zipBytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(eocd, std::string::npos);
  size_t entries = u16(eocd + 10);
  size_t at = u32(eocd + 16);
  for (size_t i = 0; i < entries; ++i) {
    ASSERT_EQ(u32(at), 0x02014b50u);
    size_t nameLen = u16(at + 28);
    size_t next = at + 46 + nameLen + u16(at + 30) + u16(at + 32);
    if (std::string_view(zipBytes).substr(at + 46, nameLen) == name) {
      size_t local = u32(at + 42);
      ASSERT_EQ(u32(local), 0x04034b50u);
      zipBytes.replace(at + 46, nameLen, newName);
      zipBytes.replace(local + 30, nameLen, newName);
      if (declaredSize) {
        put32(at + 24, *declaredSize);
        put32(local + 22, *declaredSize);
      }
      return;
    }
    at = next;
  }
  ADD_FAILURE() << "no entry " << name;
}

// A sparse file of `bytes` zeros: huge to inflate, free to store.
inline std::string SparseZeros(const TempDir& tmp, std::string_view name, int64_t bytes) {
  std::string path = tmp / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc);
  std::filesystem::resize_file(path, static_cast<uintmax_t>(bytes));
  return path;
}

}  // namespace zelmar::ffmpegsetup::testing
