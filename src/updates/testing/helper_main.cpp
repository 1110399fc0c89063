// A tiny program that updates itself the way the application does; the
// engine test builds it twice with different versions and serves the second
// to a copy of the first.
//
//   helper --version
//   helper MODE MANIFEST_URL CONFIG_DIR   MODE: install | defer | start | retry
//
// Each run prints "running <version>", then "status <status> <error>". In
// retry the first save before the restart fails; the install is then tried
// once more.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "platform/folders.h"
#include "updates/cache.h"
#include "updates/controller.h"
#include "updates/endpoint.h"
#include "updates/engine.h"
#include "updates/fetch.h"

using namespace zelmar;
using namespace zelmar::updates;

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << ZELMAR_HELPER_VERSION << "\n";
    return 0;
  }
  if (argc != 4) return 2;
  // Standard output carries only what the test reads.
  logging::SetDefault(logging::Logger(
      [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }));
  const std::string mode = argv[1], manifest = argv[2], configDir = argv[3];
  std::cout << "running " << ZELMAR_HELPER_VERSION << std::endl;

  Result<std::string> exe = platform::ExecutablePath();
  if (!exe) return 3;
  const CheckRequest request{ZELMAR_HELPER_VERSION, std::string(HostPlatform()),
                             std::string(HostArch())};
  auto client =
      std::make_shared<const Fetcher>(TrustedRedirects(manifest, Transport::kAllowLoopbackHTTP));
  auto cache = std::make_shared<CachedProvider>(CacheOptions{
      .Remote = std::make_shared<EndpointProvider>(manifest, "stable", client),
      .Dir = CacheDir(configDir, *exe),
      .Target = *exe,
      .Origin = manifest,
      .Transport = Transport::kAllowLoopbackHTTP,
  });
  Result<std::unique_ptr<SelfEngine>> engine = SelfEngine::New(SelfEngineOptions{
      .CurrentVersion = request.CurrentVersion,
      .Platform = request.Platform,
      .Arch = request.Arch,
      .Provider = cache,
      .Target = *exe,
  });
  if (!engine) {
    std::cout << "engine " << engine.error().Message() << std::endl;
    return 4;
  }
  std::shared_ptr<SelfEngine> eng = std::move(*engine);
  int saves = 0;
  Controller controller(Config{.Enabled = true,
                               .Request = request,
                               .Engine = eng,
                               .Cache = cache,
                               .BeforeRestart = [&](const Context&) -> Error {
                                 std::cout << "before restart" << std::endl;
                                 if (mode == "retry" && saves++ == 0) {
                                   return Error::New("store: disk full");
                                 }
                                 return {};
                               }});
  eng->OnProgress([&controller](const DownloadProgress& p) { controller.Progress(p); });

  const Context ctx = Context::Background();
  Outcome out;
  if (mode == "start") {
    controller.Start(ctx);
    out.Snapshot = controller.GetSnapshot();
  } else {
    out = controller.Check(ctx);
    if (!out.Err && out.Snapshot.Ready) {
      out = mode == "defer" ? controller.Defer() : controller.Install(ctx);
    }
    if (mode == "retry" && out.Snapshot.Ready) {
      std::cout << "status " << out.Snapshot.Status << " " << out.Snapshot.Error << std::endl;
      out = controller.Install(ctx);
    }
  }
  std::cout << "status " << out.Snapshot.Status << " " << out.Snapshot.Error << std::endl;
  return 0;
}
