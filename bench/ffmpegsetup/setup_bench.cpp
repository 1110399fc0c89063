// The costs that decide how the toolchain search and installation feel:
// a probe of a pair (three child processes) against a search that hits the
// probe cache, and extracting the real pair from its archive.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <string>

#include "ffmpegsetup/internal/archive.h"
#include "ffmpegsetup/toolchain.h"

namespace zelmar::ffmpegsetup {
namespace {

namespace fs = std::filesystem;

// The benchmarks use the pair at these fixed paths and do not search PATH for it, so both programs
// have to be installed here.
constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";
constexpr const char* kFFprobe = "/usr/bin/ffprobe";

// mkdtemp creates the folder and replaces the six X characters inside `pattern` itself, which is
// why the same string is returned as the real name.
std::string makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "zelmar-setup-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_ProbePair(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::string> version = ProbePair(Context::Background(), kFFmpeg, kFFprobe);
    if (!version) state.SkipWithError(version.error().Message().c_str());
  }
}
BENCHMARK(BM_ProbePair)->Unit(benchmark::kMillisecond);

// A repeated search over an unchanged pair: file identities only.
void BM_StatusCached(benchmark::State& state) {
  std::string dir = makeTempDir();
  fs::copy_file(kFFmpeg, dir + "/ffmpeg");
  fs::copy_file(kFFprobe, dir + "/ffprobe");
  fs::permissions(dir + "/ffmpeg", fs::perms::owner_all);
  fs::permissions(dir + "/ffprobe", fs::perms::owner_all);
  // The PATH lookup is replaced by one that fails each time, so a pair installed on the machine
  // cannot stand in for the copies in `dir`.
  Manager m(ManagerOptions{
      .ManagedDir = dir + "/managed",
      .BundledDirs = {dir},
      .LookPath = [](std::string_view) -> Result<std::string> { return Fail(ErrNotExist()); }});
  // This first search runs outside the timed loop and does the real probe, so the iterations
  // measure repeated searches only.
  if (!m.Status(Context::Background()).Ready) state.SkipWithError("pair not usable");
  for (auto _ : state) benchmark::DoNotOptimize(m.Status(Context::Background()));
  fs::remove_all(dir);
}
BENCHMARK(BM_StatusCached)->Unit(benchmark::kMicrosecond);

void BM_ExtractPair(benchmark::State& state) {
  std::string dir = makeTempDir();
  std::string archive = dir + "/archive.zip";
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  zip_file_add(za, "ffmpeg", zip_source_file(za, kFFmpeg, 0, -1), 0);
  zip_file_add(za, "ffprobe", zip_source_file(za, kFFprobe, 0, -1), 0);
  // libzip reads and compresses the added files when the archive is closed, so this has to come
  // before the loop that extracts it.
  zip_close(za);
  int64_t bytes = static_cast<int64_t>(fs::file_size(kFFmpeg) + fs::file_size(kFFprobe));
  for (auto _ : state) {
    // Each iteration extracts into a folder that does not exist yet. Removing the previous one is
    // part of the measured time.
    fs::remove_all(dir + "/bin");
    if (Error err = internal::extractPair(archive, dir + "/bin", "linux")) {
      state.SkipWithError(err.Message().c_str());
    }
  }
  // `bytes` is the size of the two programs before compression, so the rate is in extracted bytes.
  state.SetBytesProcessed(state.iterations() * bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_ExtractPair)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelmar::ffmpegsetup

BENCHMARK_MAIN();
