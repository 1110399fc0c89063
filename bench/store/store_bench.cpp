// The store's costs: a commit of a large project, a snapshot with many
// clips, the file identity of a large video against sha256sum, and the
// splitter on the largest script.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "logging/logger.h"
#include "platform/process.h"
#include "splitter/splitter.h"
#include "store/internal/identity.h"
#include "store/project_store.h"

namespace zelmar {
namespace {

using model::Clip;
using model::SubtitleSegment;

// A temporary folder removed at the end.
struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelmar-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

void quiet() {
  logging::SetDefault(logging::Logger([](std::string_view) {}));
}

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

json::List<Clip> clipsOf(const model::Script& script, int count, const std::string& dir) {
  json::List<Clip> clips = json::List<Clip>::Empty();
  size_t per = script.Segments.size() / static_cast<size_t>(count);
  for (int i = 0; i < count; ++i) {
    Clip c;
    c.Index = i;
    auto first = script.Segments.begin() + static_cast<ptrdiff_t>(per * static_cast<size_t>(i));
    c.Segments = json::List<SubtitleSegment>(first, first + static_cast<ptrdiff_t>(per));
    c.StartMs = c.Segments.front().StartMs;
    c.EndMs = c.Segments.back().EndMs;
    c.Status = "pending";
    if (!dir.empty()) c.OutputPath = dir + "/clip-" + std::to_string(i) + ".mp4";
    clips.push_back(std::move(c));
  }
  return clips;
}

void BM_CommitLargeProject(benchmark::State& state) {
  quiet();
  Scratch tmp;
  store::Deps deps;
  deps.ConfigDir = tmp / "config";
  auto s = store::ProjectStore::New(deps);
  Context ctx;
  model::Script script = bigScript(10000);
  (void)s->SetProject(ctx, model::DefaultProjectData(tmp.path));
  (void)s->SetScript(ctx, script);
  (void)s->SetClips(ctx, clipsOf(script, 500, ""));
  int64_t k = 0;
  for (auto _ : state) {
    Error err = s->workflowCommit([&](model::WorkflowState& w) { w.SourceDurationMs = ++k; });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  size_t bytes = 0;
  for (std::string_view f : {"project.json", "script.json", "clips.json", "workflow.json"}) {
    bytes += std::filesystem::file_size(tmp / f);
  }
  state.counters["project_bytes"] = static_cast<double>(bytes);
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommitLargeProject)->Unit(benchmark::kMillisecond)->UseRealTime();

// The JSON writer alone on the large project's state: the bytes a commit
// encodes when everything changed.
void BM_EncodeLargeProject(benchmark::State& state) {
  model::StateSnapshot snap;
  snap.HasProject = true;
  snap.Project = model::DefaultProjectData("/tmp/project");
  snap.Script = bigScript(10000);
  snap.Clips = clipsOf(snap.Script, 500, "");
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

void BM_SnapshotThousandClips(benchmark::State& state) {
  quiet();
  Scratch tmp;
  std::ofstream(tmp / "video.mp4") << std::string(4 << 20, 'v');
  std::ofstream(tmp / "banner.png") << std::string(64 << 10, 'b');
  store::Deps deps;
  deps.ConfigDir = tmp / "config";
  auto s = store::ProjectStore::New(deps);
  Context ctx;
  model::ProjectData p = model::DefaultProjectData(tmp.path);
  p.VideoPath = tmp / "video.mp4";
  p.Banner.ImagePath = tmp / "banner.png";
  (void)s->SetProject(ctx, p);
  model::Script script = bigScript(2000);
  (void)s->SetScript(ctx, script);
  json::List<Clip> clips = clipsOf(script, 1000, tmp.path);
  (void)s->SetClips(ctx, clips);
  for (Clip c : clips) {
    std::ofstream(c.OutputPath) << "clip";
    c.Status = "done";
    (void)s->UpdateClip(ctx, c);
  }
  store::ProjectStore::FileWork before = s->fileWork();
  size_t current = 0;
  for (auto _ : state) {
    model::StateSnapshot snap = s->GetSnapshot(ctx).value();
    current = 0;
    for (const Clip& c : snap.Clips) current += !c.NeedsRender;
    benchmark::DoNotOptimize(snap);
  }
  state.counters["clips_current"] = static_cast<double>(current);
  store::ProjectStore::FileWork after = s->fileWork();
  double n = static_cast<double>(state.iterations());
  state.counters["hashes_during_snapshots"] = static_cast<double>(after.hashes - before.hashes);
  state.counters["file_examinations_per_snapshot"] =
      static_cast<double>(after.examinations - before.examinations) / n;
}
BENCHMARK(BM_SnapshotThousandClips)->Unit(benchmark::kMillisecond);

void BM_FileIdentityOneGiBAgainstSha256sum(benchmark::State& state) {
  quiet();
  Scratch tmp;
  const std::string path = tmp / "video.bin";
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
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
    if (!id || !out || !out->Stdout.starts_with(*id)) {
      state.SkipWithError("digests differ or a run failed");
      break;
    }
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["sha256sum_s"] = theirs / n;
  state.counters["ratio_ours_to_sha256sum"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_FileIdentityOneGiBAgainstSha256sum)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_SplitTenThousandSegments(benchmark::State& state) {
  model::Script script = bigScript(10000);
  size_t clips = 0;
  for (auto _ : state) {
    Result<json::List<Clip>> out = splitter::Split(script, 60);
    clips = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["clips"] = static_cast<double>(clips);
}
BENCHMARK(BM_SplitTenThousandSegments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelmar

BENCHMARK_MAIN();
