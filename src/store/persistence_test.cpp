/*
 * Exercises the store's file writing in a temporary folder: replacing a file, keeping the earlier
 * content when a step fails, the pointer to the last project, and what part of a workflow is
 * stored. The fixture's file system takes a rule that picks the operations to fail, so a test can
 * write normally, then fail one step of the same write. The checks read the files back and compare
 * error texts, errno values and log lines.
 */
#include "store/internal/persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "store/testing/test_store.h"

namespace zelmar::store {
namespace {

using test::Op;

class AtomicWrite : public test::StoreFixture {};

TEST_F(AtomicWrite, ReplacesTheFileWithPrivateModeAndLogs) {
  test::LogCapture log;
  std::string path = tmp / "a/b/state.json";
  Must(internal::WriteJSONAtomic(fs, path, model::Aspect{9, 16}));
  EXPECT_EQ(test::ReadAll(path), R"({"width":9,"height":16})");
  // The first write had to create a/b; this one goes over an existing file.
  Must(internal::WriteJSONAtomic(fs, path, model::Aspect{1, 1}));
  EXPECT_EQ(test::ReadAll(path), R"({"width":1,"height":1})");

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  // The umask can be read only by setting it: the inner call sets 0 and returns the mask, the
  // outer one puts it back. With 022 the folder has 0755, with 077 it has 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~::umask(::umask(0)));
  EXPECT_TRUE(test::TempFilesIn(tmp / "a/b").empty());
  // The first text has 23 bytes and the second 22, so one line matches.
  EXPECT_EQ(log.Count("msg=\"store: wrote\" path=" + path + " bytes=23"), 1);
}

// Data in pieces reaches the file in order, empty pieces and more pieces
// than one system call takes included: written by the real file system
// without joining them, and by one that joins them.
TEST_F(AtomicWrite, PiecesAreWrittenInOrder) {
  std::vector<std::string> texts;
  // Pieces 0, 7, 14 and so on are empty. Linux takes at most 1024 pieces in one writev call, so
  // 2500 need several.
  for (int i = 0; i < 2500; ++i) texts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string joined;
  for (const std::string& t : texts) joined += t;
  internal::FileSystem* systems[] = {&internal::RealFileSystem(), &fs};
  for (internal::FileSystem* system : systems) {
    const std::string path = tmp / "pieces.json";
    Must(internal::WriteFileAtomic(*system, path, pieces, internal::WriteTexts::kStore));
    EXPECT_EQ(test::ReadAll(path), joined);
  }
}

TEST_F(AtomicWrite, EveryFailingStepLeavesTheEarlierFile) {
  struct Case {
    Op op;
    std::string_view head;  // the message up to the path it names
    bool namesTemp;         // the path is the temporary file's, else the folder's or target's
  };
  const Case cases[] = {
      {Op::kMkdirAll, "store: creating ", false},
      {Op::kCreateTemp, "store: creating temp file in ", false},
      {Op::kWrite, "store: writing ", true},
      {Op::kSync, "store: syncing ", true},
      {Op::kClose, "store: closing ", true},
      {Op::kRename, "store: renaming into ", false},
  };
  std::string path = dir + "/clips.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // No rule is set yet, so each case starts from the same known content.
    Must(internal::WriteJSONAtomic(fs, path, model::Aspect{1, 2}));
    test::LogCapture log;
    std::string failedPath;
    fs.SetRule([&](Op op, const std::string& p) {
      if (op != c.op) return false;
      failedPath = p;
      return true;
    });
    Error err = internal::WriteJSONAtomic(fs, path, model::Aspect{3, 4});
    // The rule refers to locals of this round and must go before they do.
    fs.SetRule(nullptr);
    ASSERT_TRUE(err);
    // The rename error names the target; the others name the path that the failing operation
    // received.
    std::string want = std::string(c.head) + (c.op == Op::kRename ? path : failedPath) + ": ";
    EXPECT_TRUE(err.Message().starts_with(want)) << err.Message();
    if (c.namesTemp) {
      EXPECT_TRUE(test::IsTempOf(failedPath, "clips.json")) << failedPath;
    }
    EXPECT_EQ(ErrnoOf(err), EIO);
    EXPECT_EQ(test::ReadAll(path), R"({"width":1,"height":2})");
    EXPECT_TRUE(test::TempFilesIn(dir).empty());
    EXPECT_EQ(log.Count("store: wrote"), 0);
  }
}

TEST_F(AtomicWrite, StructuralFailures) {
  // A folder where the file must go, and a file where a parent folder must be.
  std::filesystem::create_directories(dir + "/script.json/inner");
  tmp.write("blocker", "x");

  // A file cannot be renamed over a folder, so this fails at the last step, with the temporary
  // file already written and to be removed.
  Error err = internal::WriteJSONAtomic(fs, dir + "/script.json", model::Script{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("store: renaming into " + dir + "/script.json: "))
      << err.Message();
  EXPECT_TRUE(test::TempFilesIn(dir).empty());

  err = internal::WriteJSONAtomic(fs, tmp / "blocker/sub/x.json", model::Script{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("store: creating " + (tmp / "blocker/sub") + ": "))
      << err.Message();
}

TEST_F(AtomicWrite, EmptyEncodingWritesNothing) {
  Error err = internal::WriteJSONBytes(fs, dir + "/clips.json", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "store: marshaling clips.json: produced no data");
  EXPECT_FALSE(test::Exists(dir + "/clips.json"));
}

TEST_F(AtomicWrite, PointerHoldsTheTrimmedPathAndOneLineFeed) {
  // The blanks and the line feed around the path are trimmed before one line feed is added.
  Must(internal::WritePointer(fs, config, "  " + dir + " \n"));
  EXPECT_EQ(test::ReadAll(config + "/zelmar/last_project"), dir + "\n");
  Must(internal::ClearPointer(fs, config));
  EXPECT_FALSE(test::Exists(config + "/zelmar/last_project"));
  Must(internal::ClearPointer(fs, config));   // already gone
  Must(internal::WritePointer(fs, "", dir));  // no configuration folder: nothing to do
}

TEST_F(AtomicWrite, PointerFailuresUseThePlainTexts) {
  tmp.write("config/zelmar", "a file where the folder must be");
  Error err = internal::WritePointer(fs, config, dir);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("store: writing last-project pointer: creating " + config +
                                        "/zelmar: "))
      << err.Message();

  std::filesystem::remove(config + "/zelmar");
  // A folder that is not empty cannot be removed like a file, which makes the clearing fail.
  std::filesystem::create_directories(config + "/zelmar/last_project/x");
  err = internal::ClearPointer(fs, config);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("store: clearing last-project pointer: ")) << err.Message();
}

TEST_F(AtomicWrite, StoredWorkflowHidesTheJob) {
  model::WorkflowState w = model::DefaultWorkflowState();
  w.Automatic = true;
  w.Revision = 7;
  w.RunID = "r";
  w.JobID = "j";
  w.Mode = "automatic";
  w.Phase = "working";
  w.Stage = "rendering";
  w.Error = "boom";
  w.ClipIndex = 3;
  w.Splitting.Stale = true;
  w.SourceIdentity = "id";
  w.SplitInput = "split";
  w.SourceDurationMs = 1234;
  w.DraftScript = model::Script{};
  // Starts from the defaults and sets just the five values that must survive; the run's own
  // fields, such as RunID, Phase and DraftScript, must be back at their defaults.
  model::WorkflowState want = model::DefaultWorkflowState();
  want.Revision = 7;
  want.Splitting.Stale = true;
  want.SourceIdentity = "id";
  want.SplitInput = "split";
  want.SourceDurationMs = 1234;
  EXPECT_EQ(internal::StoredWorkflow(w), want);
}

}  // namespace
}  // namespace zelmar::store
