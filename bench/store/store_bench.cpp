// The store's costs: a commit of a large project, a snapshot with many
// clips, the file identity of a large video against sha256sum, and the
// splitter on the largest script.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "logging/logger.h"
#include "platform/process.h"
#include "splitter/splitter.h"
#include "store/internal/file_system.h"
#include "store/internal/identity.h"
#include "store/internal/project_store_impl.h"

namespace zelmar {
namespace {

using model::Clip;
using model::SubtitleSegment;

using Scratch = bench::TempFolder;

// Swaps the default logger for one whose sink drops every line, so that log output is neither
// printed nor mixed with the results. The benchmarks that use the store call it before they build
// one.
void quiet() {
  logging::SetDefault(logging::Logger([](std::string_view) {}));
}

// Cue i runs from i * 3000 to i * 3000 + 2800 ms, which leaves a gap of 200 ms before the next:
// cue 2 is 6000 to 8800. The LL suffix keeps the product in 64 bits. Equal arguments give equal
// scripts, so runs can be compared.
model::Script bigScript(int segments) {
  model::Script s;
  s.Language = "en";
  s.Segments = json::List<SubtitleSegment>::Empty();
  for (int i = 0; i < segments; ++i) {
    s.Segments.push_back({"cue-" + std::to_string(i), i * 3000LL, i * 3000LL + 2800,
                          "a spoken sentence of ordinary length, number " + std::to_string(i)});
  }
  return s;
}

// Deals the segments out in order, the same number to each clip. `count` must lie between 1 and
// the number of segments, because every clip reads its first and last segment. With an empty `dir`
// the clips get no output path.
json::List<Clip> clipsOf(const model::Script& script, int count, const std::string& dir) {
  json::List<Clip> clips = json::List<Clip>::Empty();
  // Rounded down, so a remainder at the end of the script belongs to no clip. The callers divide
  // evenly: 10000 / 500 is 20 and 2000 / 1000 is 2.
  size_t per = script.Segments.size() / static_cast<size_t>(count);
  for (int i = 0; i < count; ++i) {
    Clip c;
    c.Index = i;
    auto first = script.Segments.begin() + static_cast<ptrdiff_t>(per * static_cast<size_t>(i));
    c.Segments = json::List<SubtitleSegment>(first, first + static_cast<ptrdiff_t>(per));
    // The times follow from the segments taken: with 20 per clip, clip 1 holds cues 20 to 39 and
    // runs from 60000 to 119800 ms.
    c.StartMs = c.Segments.front().StartMs;
    c.EndMs = c.Segments.back().EndMs;
    c.Status = "pending";
    if (!dir.empty()) c.OutputPath = dir + "/clip-" + std::to_string(i) + ".mp4";
    clips.push_back(std::move(c));
  }
  return clips;
}

// Times a small change, one field of the workflow, while the store holds 10000 segments and 500
// clips. Filling the store happens before the loop and is not timed.
void BM_CommitLargeProject(benchmark::State& state) {
  quiet();
  Scratch tmp;
  store::Deps deps;
  deps.ConfigDir = tmp / "config";
  auto s = store::internal::ProjectStoreImpl::New(deps);
  Context ctx;
  model::Script script = bigScript(10000);
  // A failed set-up would time commits of an empty store.
  if (Error err = Join({s->SetProject(ctx, model::DefaultProjectData(tmp.path())),
                        s->SetScript(ctx, script), s->SetClips(ctx, clipsOf(script, 500, ""))})) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // Counts up so that every commit carries a value different from the one before; no iteration
  // commits an unchanged state.
  int64_t k = 0;
  for (auto _ : state) {
    Error err = s->workflowCommit([&](model::WorkflowState& w) { w.SourceDurationMs = ++k; });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  // The project's folder is the scratch folder itself, so the four state files lie directly in it.
  // Their sum gives the size of the state on disk beside the time of a commit.
  size_t bytes = 0;
  for (std::string_view f : {"project.json", "script.json", "clips.json", "workflow.json"}) {
    bytes += std::filesystem::file_size(tmp / f);
  }
  state.counters["project_bytes"] = static_cast<double>(bytes);
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time, because a commit waits for the disk and processor time would leave that wait out. The
// commits_per_s rate is then per second of wall time too.
BENCHMARK(BM_CommitLargeProject)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file operations of the persist protocol, passed on to the real file
// system and, while `recording`, written down for a replay.
class RecordingFileSystem final : public store::internal::FileSystem {
 public:
  // Both Write and WritePieces are noted as kWrite. Reads have no kind, since the replay repeats
  // only what changes the disk.
  enum class Kind { kMkdirAll, kCreateTemp, kWrite, kSync, kClose, kRename, kSyncDir, kRemove };
  struct Op {
    Kind kind;
    std::string path;    // the file or folder
    std::string target;  // kRename: the new name
    std::string data;    // kWrite
  };
  // Off while the project is set up and while the pairs are timed, on for a single change.
  bool recording = false;
  std::vector<Op> ops;

  Error MkdirAll(const std::string& dir, mode_t mode) override {
    note({Kind::kMkdirAll, dir, "", ""});
    return real().MkdirAll(dir, mode);
  }
  Result<store::internal::TempFile> CreateTemp(const std::string& dir,
                                               std::string_view prefix) override {
    // The real call comes first here, unlike in the other methods, because the temporary name is
    // known only from its result. That path is what later operations on the file are matched by,
    // and a failed creation leaves no entry.
    Result<store::internal::TempFile> f = real().CreateTemp(dir, prefix);
    if (f) note({Kind::kCreateTemp, f->path, "", ""});
    return f;
  }
  Error Write(const store::internal::TempFile& file, std::string_view data) override {
    // The bytes are copied only while recording. Otherwise the string stays empty, so a timed
    // commit does not pay for a copy that `note` would throw away.
    note({Kind::kWrite, file.path, "", std::string(recording ? data : std::string_view())});
    return real().Write(file, data);
  }
  Error WritePieces(const store::internal::TempFile& file,
                    std::span<const std::string_view> pieces) override {
    std::string data;
    // The pieces become one operation, which the replay writes with a single call. When not
    // recording, nothing is appended.
    for (std::string_view p : pieces) data += recording ? p : std::string_view();
    note({Kind::kWrite, file.path, "", std::move(data)});
    return real().WritePieces(file, pieces);
  }
  Error Sync(const store::internal::TempFile& file) override {
    note({Kind::kSync, file.path, "", ""});
    return real().Sync(file);
  }
  Error Close(const store::internal::TempFile& file) override {
    note({Kind::kClose, file.path, "", ""});
    return real().Close(file);
  }
  Error Rename(const std::string& from, const std::string& to) override {
    note({Kind::kRename, from, to, ""});
    return real().Rename(from, to);
  }
  Error SyncDir(const std::string& dir) override {
    note({Kind::kSyncDir, dir, "", ""});
    return real().SyncDir(dir);
  }
  Error Remove(const std::string& path) override {
    note({Kind::kRemove, path, "", ""});
    return real().Remove(path);
  }
  Result<std::string> ReadFile(const std::string& path) override { return real().ReadFile(path); }

 private:
  static store::internal::FileSystem& real() { return store::internal::RealFileSystem(); }
  // The operations keep the order of the calls, which the replay depends on: a file is created
  // before it is written and closed before its descriptor is forgotten.
  void note(Op op) {
    if (recording) ops.push_back(std::move(op));
  }
};

// The processor time this thread has used, in seconds.
double threadSeconds() {
  // Time spent blocked, as in a flush, does not count here. The two fields are joined into one
  // number: 1 s and 500000000 ns give 1.5.
  struct timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The recorded operations done again with plain system calls: what the
// commit cannot avoid. Returns false when one of them fails.
bool replay(const std::vector<RecordingFileSystem::Op>& ops) {
  using Kind = RecordingFileSystem::Kind;
  // Filled by kCreateTemp, looked up by kWrite and kSync, and emptied by kClose, so a recorded
  // path must be created before it is used.
  std::map<std::string, int> open;  // recorded temporary path -> descriptor
  for (const RecordingFileSystem::Op& op : ops) {
    // The replay's temporary file sits beside the recorded one, hence on the same file system,
    // under a name the store does not use.
    const std::string mine = op.path + ".replay";
    switch (op.kind) {
      case Kind::kMkdirAll: {
        // The recorded change has already made the folder, so finding it there is all that is left
        // to do.
        struct stat st;
        if (::stat(op.path.c_str(), &st) != 0) return false;
        break;
      }
      case Kind::kCreateTemp: {
        // O_EXCL makes a leftover file an error instead of reusing it. The same list can still be
        // replayed many times, because the rename moves this name away at the end of each round.
        int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        open[op.path] = fd;
        break;
      }
      case Kind::kWrite:
        // A short write counts as a failure, since the replay must put down exactly the recorded
        // bytes.
        if (::write(open[op.path], op.data.data(), op.data.size()) !=
            static_cast<ssize_t>(op.data.size())) {
          return false;
        }
        break;
      case Kind::kSync:
        if (::fsync(open[op.path]) != 0) return false;
        break;
      case Kind::kClose:
        if (::close(open[op.path]) != 0) return false;
        open.erase(op.path);
        break;
      case Kind::kRename: {
        // Every file under a name of its own next to the project's, so that
        // the store never sees the replay.
        std::string to = op.target + ".replay";
        // From the second replay on, this replaces the file the previous one left.
        if (::rename(mine.c_str(), to.c_str()) != 0) return false;
        break;
      }
      // A rename is durable only once its folder is flushed, and fsync needs a descriptor of the
      // folder for that.
      case Kind::kSyncDir: {
        int fd = ::open(op.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) return false;
        ::close(fd);
        break;
      }
      // The result is ignored, as the name may already have been renamed away.
      case Kind::kRemove:
        (void)::unlink(mine.c_str());
        break;
    }
  }
  return true;
}

// A commit of the large project against a replay of its own writes, renames
// and flushes on the same disk, in alternating pairs: what the commit costs
// beyond the I/O it must do. Goal: at most 1.2. Two kinds of change: the
// workflow alone, and one clip.
void BM_CommitAgainstItsOwnIO(benchmark::State& state) {
  quiet();
  Scratch tmp;
  store::Deps deps;
  deps.ConfigDir = tmp / "config";
  // Declared before the store that works through its pointer, so it is destroyed after it.
  RecordingFileSystem fs;
  auto s = store::internal::ProjectStoreImpl::New(deps, &fs);
  Context ctx;
  model::Script script = bigScript(10000);
  json::List<Clip> clips = clipsOf(script, 500, "");
  if (Error err = Join({s->SetProject(ctx, model::DefaultProjectData(tmp.path())),
                        s->SetScript(ctx, script), s->SetClips(ctx, clips)})) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  int64_t k = 0;
  // The benchmark's argument picks the change: 0 for the workflow alone, 1 for one clip.
  const bool clipChange = state.range(0) == 1;
  // Makes one commit and returns its error. The same function serves the recorded change and the
  // timed ones, so the replayed operations are of the kind being timed.
  auto change = [&]() -> Error {
    ++k;
    if (!clipChange) {
      return s->workflowCommit([&](model::WorkflowState& w) { w.SourceDurationMs = k; });
    }
    // Walks through the clips in turn: k = 1 changes clip 1, k = 500 wraps to clip 0. The attempt
    // number in the error text keeps a clip's next visit from repeating its last value.
    Clip c = clips[static_cast<size_t>(k % 500)];
    c.Error = "attempt " + std::to_string(k);
    c.Status = "failed";
    return s->UpdateClip(ctx, c);
  };
  // One change recorded, then left alone while the pairs are timed.
  fs.recording = true;
  if (Error err = change()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  fs.recording = false;
  // Taken out of the recorder, which adds nothing more now that recording is off; every pair
  // replays this one list.
  std::vector<RecordingFileSystem::Op> ops = std::move(fs.ops);
  size_t bytes = 0, syncs = 0;
  for (const auto& op : ops) {
    // Only kWrite entries carry data, so adding up all of them gives the bytes written. File and
    // folder flushes are counted together.
    bytes += op.data.size();
    syncs += op.kind == RecordingFileSystem::Kind::kSync ||
             op.kind == RecordingFileSystem::Kind::kSyncDir;
  }
  // Wall times, and the processor time of this thread: the flushes' waits
  // on a shared disk swamp the first, the second shows the work alone.
  std::vector<double> ours, theirs, oursCPU, theirsCPU;
  for (auto _ : state) {
    // Both clocks are read around the same call, and the outcome is returned only after the
    // samples are stored. timeReplay measures in the same way, so the two sets can be compared.
    auto timeCommit = [&] {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = threadSeconds();
      Error err = change();
      oursCPU.push_back(threadSeconds() - c0);
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      return !err;
    };
    auto timeReplay = [&] {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = threadSeconds();
      bool ok = replay(ops);
      theirsCPU.push_back(threadSeconds() - c0);
      theirs.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      return ok;
    };
    // `ours` grows by one per pair, so pair 0 runs the commit first, pair 1 the replay first, and
    // so on; neither side gains from always running second. A failure in the first half skips the
    // other half.
    bool ok = ours.size() % 2 == 0 ? timeCommit() && timeReplay() : timeReplay() && timeCommit();
    if (!ok) {
      state.SkipWithError("a commit or its replay failed");
      return;
    }
  }
  // Medians, so that a few slow flushes do not move the result: of 15 pairs the 8th smallest time
  // counts.
  double a = bench::Median(ours), b = bench::Median(theirs);
  double ac = bench::Median(oursCPU), bc = bench::Median(theirsCPU);
  state.counters["commit_ms"] = a * 1000;
  state.counters["replay_ms"] = b * 1000;
  // A commit of 6 ms against a replay of 5 ms gives 1.2, the upper end of the goal.
  state.counters["ratio"] = a / b;
  state.counters["cpu_ratio"] = ac / bc;
  std::printf(
      "store: commit (%s) %.2f ms, replay of its %zu operations (%zu bytes, %zu flushes) %.2f ms "
      "(medians of %zu pairs); ratio %.3f (goal <= 1.2); processor time %.2f ms against %.2f ms, "
      "ratio %.3f\n",
      clipChange ? "one clip" : "workflow", a * 1000, ops.size(), bytes, syncs, b * 1000,
      ours.size(), a / b, ac * 1000, bc * 1000, ac / bc);
}
// Fixed at 15 iterations, which means 15 pairs for each kind of change. The time the library
// prints per iteration covers commit and replay together; the separate figures are in the counters
// and the printed line.
BENCHMARK(BM_CommitAgainstItsOwnIO)->Arg(0)->Arg(1)->Iterations(15)->Unit(benchmark::kMillisecond);

// The JSON writer alone on the large project's state: the bytes a commit
// encodes when everything changed.
void BM_EncodeLargeProject(benchmark::State& state) {
  // The snapshot is built by hand, without a store, so the loop measures encoding and no file
  // work.
  model::StateSnapshot snap;
  snap.HasProject = true;
  snap.Project = model::DefaultProjectData("/tmp/project");
  snap.Script = bigScript(10000);
  snap.Clips = clipsOf(snap.Script, 500, "");
  // The first iteration passes 0; later ones pass the exact size, as the snapshot does not change.
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Encode(snap, bytes);  // sized by the last encoding
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeLargeProject)->Unit(benchmark::kMillisecond);

// Times GetSnapshot on 1000 finished clips whose files exist, and reads the store's own work
// counters to show how much hashing and file checking the repeated snapshots cause.
void BM_SnapshotThousandClips(benchmark::State& state) {
  quiet();
  Scratch tmp;
  // Each stream is a temporary that closes at the end of its statement, so the 4 MiB video and the
  // 64 KiB banner are complete before the store is given their paths.
  std::ofstream(tmp / "video.mp4") << std::string(4 << 20, 'v');
  std::ofstream(tmp / "banner.png") << std::string(64 << 10, 'b');
  store::Deps deps;
  deps.ConfigDir = tmp / "config";
  auto s = store::internal::ProjectStoreImpl::New(deps);
  Context ctx;
  model::ProjectData p = model::DefaultProjectData(tmp.path());
  p.VideoPath = tmp / "video.mp4";
  p.Banner.ImagePath = tmp / "banner.png";
  model::Script script = bigScript(2000);
  json::List<Clip> clips = clipsOf(script, 1000, tmp.path());
  std::vector<Error> setUp = {s->SetProject(ctx, p), s->SetScript(ctx, script),
                              s->SetClips(ctx, clips)};
  // Works on a copy of each clip: the output file is written first, then the clip is stored as
  // done. Errors are gathered and checked together after the first snapshot.
  for (Clip c : clips) {
    std::ofstream(c.OutputPath) << "clip";
    c.Status = "done";
    setUp.push_back(s->UpdateClip(ctx, c));
  }
  // The first snapshot computes every render key.
  Result<model::StateSnapshot> first = s->GetSnapshot(ctx);
  if (!first) setUp.push_back(first.error());
  if (Error err = Join(std::move(setUp))) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // Read after the set-up and the first snapshot, so that their work stays out of the differences
  // below.
  store::internal::ProjectStoreImpl::FileWork before = s->fileWork();
  size_t current = 0;
  for (auto _ : state) {
    model::StateSnapshot snap = s->GetSnapshot(ctx).value();
    current = 0;
    // Adds 1 for each clip that needs no render. The count restarts with every snapshot, so the
    // counter shows the last one; 1000 means all clips were current.
    for (const Clip& c : snap.Clips) current += !c.NeedsRender;
    benchmark::DoNotOptimize(snap);
  }
  state.counters["clips_current"] = static_cast<double>(current);
  store::internal::ProjectStoreImpl::FileWork after = s->fileWork();
  double n = static_cast<double>(state.iterations());
  // Hashes and render keys are totals over the whole run, so even a single one shows. Examinations
  // are divided by the iterations: 20000 over 10 snapshots are reported as 2000.
  state.counters["hashes_during_snapshots"] = static_cast<double>(after.hashes - before.hashes);
  state.counters["render_keys_during_snapshots"] =
      static_cast<double>(after.renderKeys - before.renderKeys);
  state.counters["file_examinations_per_snapshot"] =
      static_cast<double>(after.examinations - before.examinations) / n;
}
BENCHMARK(BM_SnapshotThousandClips)->Unit(benchmark::kMillisecond);

// Hashes the same 1 GiB file with fileIdentity and then with the sha256sum program, and checks in
// each round that the digests agree. The second time includes starting the process.
void BM_FileIdentityOneGiBAgainstSha256sum(benchmark::State& state) {
  quiet();
  Scratch tmp;
  const std::string path = tmp / "video.bin";
  {
    // The enclosing block closes the stream, which flushes the last bytes before either side reads
    // the file.
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    // A pattern instead of zeros: the bytes begin 7, 138, 13, and as 131 is odd, every run of 256
    // holds each value once.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 1024; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Result<std::string> id = store::internal::fileIdentity(nullptr, path);
    auto t1 = std::chrono::steady_clock::now();
    Result<platform::ProcessOutput> out =
        platform::RunProcessOutput(Context::Background(), {"sha256sum", {path}});
    auto t2 = std::chrono::steady_clock::now();
    // sha256sum prints the hex digest followed by the file name, so the identity must be the start
    // of its output.
    if (!id || !out || !out->Stdout.starts_with(*id)) {
      state.SkipWithError("digests differ or a run failed");
      break;
    }
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    // Only the store's own hashing is handed to the library as the iteration's time; the sha256sum
    // run appears in the counters alone.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["sha256sum_s"] = theirs / n;
  // Above 1 the store's hashing is the slower one. The test avoids a division by zero when no
  // round was completed.
  state.counters["ratio_ours_to_sha256sum"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_FileIdentityOneGiBAgainstSha256sum)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Times the splitter alone on the script built once before the loop; no store or file is involved.
void BM_SplitTenThousandSegments(benchmark::State& state) {
  model::Script script = bigScript(10000);
  size_t clips = 0;
  for (auto _ : state) {
    Result<json::List<Clip>> out = splitter::Split(script, 60);
    // A failed split shows up as 0 clips in the counter.
    clips = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["clips"] = static_cast<double>(clips);
}
BENCHMARK(BM_SplitTenThousandSegments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelmar

// Supplies main, which runs the benchmarks registered above, or those chosen with
// --benchmark_filter.
BENCHMARK_MAIN();
