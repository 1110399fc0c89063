// Test support: a store over a real temporary folder, with its events
// recorded and its file layer able to fail.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "store/internal/persistence.h"
#include "store/internal/project_store_impl.h"
#include "store/testing/test_support.h"
#include "testsupport/test_folder.h"

namespace zelmar::store::test {

// A projects root that always hands out one folder.
class FixedRoot final : public ProjectRoot {
 public:
  explicit FixedRoot(std::string root) : root_(std::move(root)) {}
  Error WithRoot(const std::function<Error(const std::string&)>& action) override {
    return action(root_);
  }

 private:
  std::string root_;
};

// The last-project pointer file the store keeps in `configDir`.
inline std::string PointerFile(const std::string& configDir) {
  return internal::PointerPath(configDir);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Names in `dir` that hold ".tmp-" (left-over temporary files).
inline std::vector<std::string> TempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp / "project";
    config = tmp / "config";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(tmp / "root");
    store = NewStore();
  }

  std::unique_ptr<internal::ProjectStoreImpl> NewStore(
      std::shared_ptr<store::Prober> prober = nullptr) {
    Deps deps;
    deps.Emitter = emitter;
    deps.ProjectRoot = root;
    deps.Prober = std::move(prober);
    deps.ConfigDir = config;
    return internal::ProjectStoreImpl::New(std::move(deps), &fs);
  }

  // A project in `dir` with the given source video (may be empty).
  model::ProjectData Project(std::string video = "") {
    model::ProjectData p = model::DefaultProjectData(dir);
    p.Name = "Talk";
    p.TargetTimeSec = 30;
    p.VideoPath = std::move(video);
    return p;
  }

  static model::Script ScriptOf(std::initializer_list<model::SubtitleSegment> segments) {
    model::Script s;
    s.Segments = json::List<model::SubtitleSegment>(segments);
    s.Language = "en";
    return s;
  }

  model::StateSnapshot Snapshot(ProjectStore& s) {
    Result<model::StateSnapshot> snap = s.GetSnapshot(Context::Background());
    EXPECT_TRUE(snap);
    return snap.value_or(model::StateSnapshot{});
  }
  model::StateSnapshot Snapshot() { return Snapshot(*store); }

  // What a fresh store makes of the folder.
  model::StateSnapshot LoadFresh() {
    std::unique_ptr<ProjectStore> fresh = NewStore();
    Error err = fresh->LoadProject(Context::Background(), dir);
    EXPECT_FALSE(err) << err.Message();
    return Snapshot(*fresh);
  }

  void Must(const Error& err) { ASSERT_FALSE(err) << err.Message(); }

  LogCapture quiet;  // keeps the store's lines off the test output
  testsupport::TestFolder tmp;
  std::string dir;
  std::string config;
  FaultyFileSystem fs;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FixedRoot> root = std::make_shared<FixedRoot>(tmp / "root");
  std::unique_ptr<internal::ProjectStoreImpl> store;
  Context ctx = Context::Background();
};

}  // namespace zelmar::store::test
