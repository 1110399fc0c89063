/*
 * Exercises the controller against a real manager that downloads a small release from a local HTTP
 * server into a temporary folder. The fixture builds the archive, serves it and wires the
 * controller to a recorder, which keeps every emitted snapshot and lets a test block until a
 * wanted one appears. Tests follow one order: set the download speed, call build, trigger an
 * operation, wait for a snapshot, then Close before checking totals. Close matters there because
 * it joins the background threads, after which nothing more is published or logged by them and a
 * further Install starts afresh.
 */
#include "ffmpegsetup/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "ffmpegsetup/internal/discovery.h"
#include "ffmpegsetup/setup_service.h"
#include "ffmpegsetup/testing/fixtures.h"
#include "platform/folders.h"
#include "testsupport/http_server.h"
#include "testsupport/log_capture.h"

namespace zelmar::ffmpegsetup {
namespace {

using testing::TempDir;
using testsupport::Reply;
using TestServer = testsupport::TestHttpServer;

// The path the manager requests for the release set up in build: the base /ff/, the version 9.0.2,
// then an archive named after OS and architecture.
constexpr const char* kArchiveURLPath = "/ff/9.0.2/ffmpeg-linux-x64.zip";

// Every published snapshot, in the order emit saw them.
class Recorder {
 public:
  // The returned function refers to this recorder, so the recorder must outlive the controller
  // that calls it.
  EmitFunc emit() {
    return [this](const model::ToolchainSnapshot& s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }

  // Waits until some snapshot satisfies `pred`; returns it.
  model::ToolchainSnapshot waitFor(
      const std::function<bool(const model::ToolchainSnapshot&)>& pred) {
    std::unique_lock lock(mu_);
    model::ToolchainSnapshot found;
    // Each wake-up scans the whole history, so a snapshot recorded before the wait began also
    // counts. To wait for a later one of the same phase, the predicate must compare revisions too.
    bool ok = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& s : seen_) {
        if (pred(s)) {
          found = s;
          return true;
        }
      }
      return false;
    });
    // Not an ASSERT, which cannot be used in a function that returns a value; after a timeout the
    // caller goes on with a default snapshot.
    EXPECT_TRUE(ok) << "no such snapshot among " << seen_.size();
    return found;
  }
  model::ToolchainSnapshot waitPhase(std::string_view phase) {
    return waitFor([&](const model::ToolchainSnapshot& s) { return s.Phase == phase; });
  }

  std::vector<model::ToolchainSnapshot> all() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::ToolchainSnapshot> seen_;
};

// Collapses runs of equal phases, since the number of progress snapshots varies: downloading,
// downloading, verifying becomes downloading, verifying.
std::vector<std::string> phases(const std::vector<model::ToolchainSnapshot>& all) {
  std::vector<std::string> out;
  for (const auto& s : all) {
    if (out.empty() || out.back() != s.Phase) out.push_back(s.Phase);
  }
  return out;
}

class ControllerTest : public ::testing::Test {
 protected:
  // The controller over a manager installing from the test server;
  // `pathDir` is the only folder the executable search sees.
  void build(const std::string& pathDir, std::vector<std::string> bundled = {}) {
    std::string zip = testing::BuildZip(tmp_ / "built.zip",
                                        {{.Name = "ffmpeg", .FromFile = testing::kSystemFFmpeg},
                                         {.Name = "ffprobe", .FromFile = testing::kSystemFFprobe}});
    // Checksum and size are taken from the archive just built, so they match the bytes the server
    // sends.
    Release release{.Version = "9.0.2",
                    .OS = "linux",
                    .Arch = "x64",
                    .SHA256 = Sha256Hex(zip),
                    .Size = static_cast<int64_t>(zip.size()),
                    .BaseURL = server_.URL("/ff/")};
    server_.Serve(kArchiveURLPath,
                  Reply{.Body = zip, .ChunkBytes = chunkBytes_, .ChunkDelay = chunkDelay_});
    manager_ = NewManager(ManagerOptions{
        .ManagedDir = tmp_ / "managed",
        .BundledDirs = std::move(bundled),
        .GOOS = "linux",
        .GOARCH = "amd64",
        .LookPath =
            [pathDir](std::string_view name) { return platform::LookPathIn(name, pathDir); },
        .Release = release});
    // With a null provider the controller creates its own, which the tests reach through
    // provider().
    controller_ = std::make_shared<Controller>(manager_, nullptr, recorder_.emit());
    // A fixed clock makes the installation id predictable: 1766000000 s and 123456789 ns give
    // "1766000000123456789".
    controller_->setClock([] { return Time::FromUnix(1766000000, 123456789); });
  }

  // Also runs after a failed ASSERT, so the background threads end while the server and the
  // temporary folder still exist.
  void TearDown() override {
    if (controller_) controller_->Close();
  }

  // Checks that the revisions are exactly 1 to n, without gaps or duplicates, and that the stored
  // snapshot carries n. They are sorted first because emits may arrive out of order. Call it after
  // Close, or a new snapshot could slip in between the two reads.
  void expectConsecutiveRevisions() {
    std::vector<model::ToolchainSnapshot> all = recorder_.all();
    std::vector<uint64_t> revs;
    for (const auto& s : all) revs.push_back(s.Revision);
    std::sort(revs.begin(), revs.end());
    for (size_t i = 0; i < revs.size(); ++i) EXPECT_EQ(revs[i], i + 1);
    EXPECT_EQ(controller_->Snapshot().Revision, revs.size());
  }

  // Members are destroyed in reverse order, so the controller goes before the recorder, server and
  // folder its threads use.
  TempDir tmp_;
  TestServer server_;
  // Both values are copied into the reply by build, so a test that wants a slow download must set
  // them first.
  size_t chunkBytes_ = 0;
  std::chrono::milliseconds chunkDelay_{0};
  Recorder recorder_;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<Controller> controller_;
};

TEST_F(ControllerTest, StartsCheckingAndCancelWithoutInstallPublishesNothing) {
  // The folder does not exist, so the executable search finds nothing.
  build(tmp_ / "nowhere");
  model::ToolchainSnapshot first = controller_->Snapshot();
  EXPECT_EQ(first.Phase, "checking");
  EXPECT_EQ(first.Revision, 0u);
  EXPECT_EQ(first.Status, model::ToolchainStatus{});
  // An Error converts to true when it holds a failure, so false means that Cancel succeeded.
  EXPECT_FALSE(controller_->Cancel());
  EXPECT_TRUE(recorder_.all().empty());
  EXPECT_EQ(controller_->Snapshot(), first);
}

TEST_F(ControllerTest, DiscoveryPublishesOnceAndActivatesWhatItFinds) {
  struct Case {
    std::string name;
    bool withPair;
    std::string wantPhase;
  };
  const Case cases[] = {{"nothing found", false, "idle"}, {"pair in a folder", true, "ready"}};
  // A fresh controller per case, each with its own manager and recorder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The bundled folder below is the same in both cases, but only this call puts executables into
    // it.
    if (c.withPair) testing::CountingPair(dir, "bin");
    auto manager = NewManager(ManagerOptions{
        .ManagedDir = dir / "managed",
        .BundledDirs = {dir / "bin"},
        .LookPath =
            [&dir](std::string_view name) { return platform::LookPathIn(name, dir / "nowhere"); },
        .Release = Release{.Version = "9.0.2", .OS = "linux", .Arch = "x64"}});
    // Declared before the controller so that it is destroyed after it.
    Recorder recorder;
    Controller controller(manager, nullptr, recorder.emit());
    testsupport::LogCapture logs;
    controller.Start(Context::Background());
    // Any snapshot will do, since discovery's single one is the first to arrive.
    model::ToolchainSnapshot s = recorder.waitFor([](auto&) { return true; });
    // Once the thread is joined, the size check below proves that discovery published exactly
    // once.
    controller.Close();
    std::string lines = logs.Take();
    std::string want = c.withPair ? "level=INFO msg=\"ffmpegsetup: discovery complete\" ready=true "
                                    "source=bundled version=" +
                                        s.Status.Version + " reason=\"\"\n"
                                  : "level=INFO msg=\"ffmpegsetup: discovery complete\" "
                                    "ready=false source=\"\" version=\"\" reason=\"not found\"\n";
    EXPECT_NE(lines.find(want), std::string::npos) << lines;
    ASSERT_EQ(recorder.all().size(), 1u);
    EXPECT_EQ(s.Revision, 1u);
    EXPECT_EQ(s.Phase, c.wantPhase);
    EXPECT_TRUE(s.InstallID.empty());
    // Only a usable pair reaches the provider.
    EXPECT_EQ(controller.provider()->Status(), c.withPair ? s.Status : model::ToolchainStatus{});
    EXPECT_EQ(s.Status.Ready, c.withPair);
    EXPECT_EQ(static_cast<bool>(controller.provider()->Acquire()), c.withPair);
    if (c.withPair) {
      EXPECT_EQ(s.Status.Source, "bundled");
    } else {
      EXPECT_EQ(s.Status.Reason, "not found");
    }
  }
}

TEST_F(ControllerTest, InstallPublishesEveryPhaseAndActivatesTheManagedPair) {
  build(tmp_ / "nowhere");
  controller_->Start(Context::Background());
  // Waiting here gives discovery revision 1 before the installation starts numbering its own
  // snapshots.
  recorder_.waitPhase("idle");

  Result<model::ToolchainSnapshot> accepted = controller_->Install();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->InstallID, "1766000000123456789");
  model::ToolchainSnapshot done = recorder_.waitPhase("ready");
  // Needed before the second Install below: "ready" is published before the running flag is
  // cleared, and joining the thread guarantees that it has been.
  controller_->Close();

  std::vector<model::ToolchainSnapshot> all = recorder_.all();
  EXPECT_EQ(phases(all),
            (std::vector<std::string>{"idle", "downloading", "verifying", "extracting", "ready"}));
  // Entry 0 comes from discovery; entry 1 is the snapshot Install stored on acceptance, before any
  // progress.
  EXPECT_EQ(all[1].Revision, 2u);
  EXPECT_EQ(all[1].Pct, 0);
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].InstallID, "1766000000123456789");
    EXPECT_EQ(all[i].Revision, all[i - 1].Revision + 1);  // one task publishes in order
  }
  EXPECT_EQ(done.Pct, 1);
  EXPECT_EQ(done.Status.Source, "managed");
  EXPECT_EQ(done.Status.FFmpegPath, tmp_ / "managed/9.0.2-linux-x64/ffmpeg");
  EXPECT_EQ(controller_->provider()->Status(), done.Status);
  Result<std::shared_ptr<const ffmpeg::Tools>> tool = controller_->provider()->Acquire();
  ASSERT_TRUE(tool);
  EXPECT_EQ((*tool)->FFmpegPath(), done.Status.FFmpegPath);
  EXPECT_EQ(controller_->Snapshot(), all.back());
  expectConsecutiveRevisions();

  // Installed already: "ready" follows "downloading" directly.
  size_t before = recorder_.all().size();
  ASSERT_TRUE(controller_->Install());
  // A plain wait for "ready" would match the first installation. With n earlier snapshots,
  // "downloading" takes revision n + 1 and "ready" n + 2.
  recorder_.waitFor([&](const model::ToolchainSnapshot& s) {
    return s.Revision == before + 2 && s.Phase == "ready";
  });
  controller_->Close();
  all = recorder_.all();
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_EQ(all[before].Phase, "downloading");
  // Still one request after two installations, so the second reused the files already in place.
  EXPECT_EQ(server_.Hits(kArchiveURLPath), 1);
}

TEST_F(ControllerTest, SecondInstallReportsTheRunningOneAndCancelEndsIt) {
  // Small delayed chunks stretch the download, leaving time to act while it is still running.
  chunkBytes_ = 4096;
  chunkDelay_ = std::chrono::milliseconds(20);
  build(tmp_ / "nowhere");
  Result<model::ToolchainSnapshot> first = controller_->Install();
  ASSERT_TRUE(first);
  // Progress above zero shows that the transfer is under way, so the second Install meets a
  // running one.
  recorder_.waitFor([](const model::ToolchainSnapshot& s) { return s.Pct > 0; });
  // If the second call wrongly started an installation, its id would be 1900000000000000000 and
  // the comparison below would fail.
  controller_->setClock([] { return Time::FromUnix(1900000000, 0); });
  Result<model::ToolchainSnapshot> second = controller_->Install();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->InstallID, first->InstallID);
  EXPECT_EQ(second->Phase, "downloading");

  testsupport::LogCapture logs;
  EXPECT_FALSE(controller_->Cancel());
  model::ToolchainSnapshot cancelled = recorder_.waitPhase("cancelled");
  controller_->Close();
  std::string lines = logs.Take();
  EXPECT_NE(lines.find("level=INFO msg=\"ffmpegsetup: installation cancelled\" install=" +
                       first->InstallID + "\n"),
            std::string::npos)
      << lines;
  // A cancellation must be logged as information, not as a failure.
  EXPECT_EQ(lines.find("installation failed"), std::string::npos) << lines;
  EXPECT_EQ(cancelled.InstallID, first->InstallID);
  EXPECT_EQ(cancelled.Status, model::ToolchainStatus{});
  EXPECT_TRUE(cancelled.Error.empty());
  EXPECT_EQ(server_.Hits(kArchiveURLPath), 1);
  for (const auto& s : recorder_.all()) EXPECT_NE(s.Phase, "error");
  // The managed folder remains, but nothing of the interrupted download is left in it.
  EXPECT_EQ(std::filesystem::is_empty(tmp_ / "managed"), true);
  expectConsecutiveRevisions();
}

TEST_F(ControllerTest, ConcurrentInstallsStartOneInstallation) {
  chunkBytes_ = 4096;
  chunkDelay_ = std::chrono::milliseconds(20);
  build(tmp_ / "nowhere");
  // A plain int is enough: Install reads the clock under its mutex, and only after finding that no
  // installation runs. Each reading would yield a different id, so a second installation would
  // show up.
  int calls = 0;
  controller_->setClock([&calls] { return Time::FromUnix(1766000000 + calls++, 0); });
  FFmpegSetupService service(controller_);
  std::vector<std::string> ids(8);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < ids.size(); ++i) {
    callers.emplace_back([&, i] {
      // Odd callers use the controller and even ones the service, so both entrances compete for
      // the same installation.
      Result<model::ToolchainSnapshot> s = i % 2 ? controller_->Install() : service.Install();
      // Each thread writes only its own element, and the vector is read after all have been
      // joined.
      if (s) ids[i] = s->InstallID;
      (void)controller_->Snapshot();
    });
  }
  for (std::thread& t : callers) t.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(calls, 1);
  recorder_.waitFor([](const model::ToolchainSnapshot& s) { return s.Pct > 0; });
  EXPECT_FALSE(service.Cancel());
  recorder_.waitPhase("cancelled");
  controller_->Close();
  EXPECT_EQ(server_.Hits(kArchiveURLPath), 1);
  expectConsecutiveRevisions();
}

TEST_F(ControllerTest, FailedInstallPublishesTheErrorWithAnEmptyStatus) {
  // Discovery finds the system pair on the search path first.
  build("/usr/bin");
  // Replaces the archive that build served at this path, so the download fails on its HTTP status.
  server_.Serve(kArchiveURLPath, Reply{.Status = 503, .Reason = "Service Unavailable"});
  controller_->Start(Context::Background());
  model::ToolchainSnapshot found = recorder_.waitPhase("ready");
  ASSERT_EQ(found.Status.Source, "path");

  testsupport::LogCapture logs;
  ASSERT_TRUE(controller_->Install());
  model::ToolchainSnapshot failed = recorder_.waitPhase("error");
  // Lets the failed task finish, so that the Install further down is not taken for a repeat of
  // this one.
  controller_->Close();
  EXPECT_EQ(failed.Error, "ffmpegsetup: download failed: " + server_.URL(kArchiveURLPath) +
                              " returned 503 Service Unavailable");
  std::string lines = logs.Take();
  EXPECT_NE(lines.find("level=ERROR msg=\"ffmpegsetup: installation failed\" "
                       "install=1766000000123456789 phase=downloading err=\"" +
                       failed.Error + "\"\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(failed.Status, model::ToolchainStatus{});
  EXPECT_FALSE(failed.InstallID.empty());
  // The working pair stays active.
  EXPECT_TRUE(controller_->provider()->Acquire());
  expectConsecutiveRevisions();

  // Another installation may start after a failure.
  server_.Serve(kArchiveURLPath, Reply{.Status = 404, .Reason = "Not Found"});
  ASSERT_TRUE(controller_->Install());
  // The first failure is still in the recorder's history, so only a higher revision identifies the
  // new one.
  recorder_.waitFor([&](const model::ToolchainSnapshot& s) {
    return s.Phase == "error" && s.Revision > failed.Revision;
  });
}

TEST_F(ControllerTest, LostExecutablePublishesIdleWithTheReason) {
  testing::CountingPair(tmp_, "bin");
  build(tmp_ / "nowhere", {tmp_ / "bin"});
  controller_->Start(Context::Background());
  recorder_.waitPhase("ready");
  // Discovery has already activated the pair, so the loss is noticed only when the provider next
  // tries to use it.
  std::filesystem::remove(tmp_ / "bin/ffprobe");
  Result<model::MediaInfo> info = controller_->provider()->Probe(Context::Background(), "/x.mp4");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().SameAs(ErrInstallFFmpeg()));
  // This can only come from the provider's invalidation callback, because discovery published
  // "ready" as revision 1.
  model::ToolchainSnapshot idle = recorder_.waitPhase("idle");
  EXPECT_EQ(idle.Revision, 2u);
  EXPECT_EQ(idle.Status, internal::notReady("not found"));
  EXPECT_EQ(controller_->Snapshot(), idle);
}

TEST_F(ControllerTest, ShutdownCancelsTheInstallationThroughTheStartToken) {
  chunkBytes_ = 4096;
  chunkDelay_ = std::chrono::milliseconds(20);
  build(tmp_ / "nowhere");
  CancelableContext root = WithCancel(Context::Background());
  controller_->Start(root.ctx);
  recorder_.waitPhase("idle");
  ASSERT_TRUE(controller_->Install());
  recorder_.waitFor([](const model::ToolchainSnapshot& s) { return s.Pct > 0; });
  // Cancels the parent token instead of calling Cancel, and the installation's token, derived from
  // it, ends as well.
  root.cancel();
  controller_->Close();
  EXPECT_EQ(controller_->Snapshot().Phase, "cancelled");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "managed"));

  // An installation started after shutdown ends cancelled at once.
  uint64_t last = controller_->Snapshot().Revision;
  // Close leaves the controller usable, but the new installation's token descends from the
  // cancelled root.
  ASSERT_TRUE(controller_->Install());
  recorder_.waitFor([&](const model::ToolchainSnapshot& s) {
    return s.Phase == "cancelled" && s.Revision > last;
  });
}

TEST_F(ControllerTest, ServicePassesThrough) {
  build(tmp_ / "nowhere");
  FFmpegSetupService service(controller_);
  EXPECT_EQ(service.GetSnapshot().Phase, "checking");
  testsupport::LogCapture logs;
  EXPECT_FALSE(service.Cancel());
  Result<model::ToolchainSnapshot> accepted = service.Install();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->Phase, "downloading");
  model::ToolchainSnapshot ready = recorder_.waitPhase("ready");
  // With the task joined, the two snapshot reads below cannot straddle a publication, and its log
  // lines are complete.
  controller_->Close();
  EXPECT_EQ(service.GetSnapshot(), controller_->Snapshot());
  std::string lines = logs.Take();
  // The explicit std::string wrappers give every element the same type, which the loop needs to
  // deduce its initializer list.
  for (const std::string& want : {
           std::string("level=INFO msg=\"service: cancel FFmpeg installation requested\"\n"),
           std::string("level=INFO msg=\"service: InstallFFmpeg accepted\" "
                       "install=1766000000123456789 phase=downloading\n"),
           "level=INFO msg=\"ffmpegsetup: toolchain activated\" source=managed version=" +
               ready.Status.Version + " ffmpeg=" + ready.Status.FFmpegPath +
               " ffprobe=" + ready.Status.FFprobePath + "\n",
       }) {
    EXPECT_NE(lines.find(want), std::string::npos) << want << "\nin\n" << lines;
  }
}

}  // namespace
}  // namespace zelmar::ffmpegsetup
