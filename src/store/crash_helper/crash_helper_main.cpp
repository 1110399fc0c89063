// Commits state after state to a project folder until it is killed; the
// crash test kills it at random moments and checks what a load finds.
//
//   zelmar_store_crash_helper <project folder> <configuration folder>
//
// Standard output gets "ready", then "begin <k>" before and "done <k>" after
// each commit, each line in one write so that a kill never splits it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "logging/logger.h"
#include "store/crash_helper/crash_state.h"
#include "store/project_store.h"

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelmar;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <project folder> <configuration folder>\n", argv[0]);
    return 2;
  }
  logging::SetDefault(logging::Logger([](std::string_view) {}));
  std::string dir = argv[1];
  store::Deps deps;
  deps.ConfigDir = argv[2];
  std::unique_ptr<store::ProjectStore> s = store::ProjectStore::New(std::move(deps));
  Context ctx = Context::Background();
  if (Error err = s->LoadProject(ctx, dir)) {
    std::fprintf(stderr, "load: %s\n", err.Message().c_str());
    return 1;
  }
  int64_t k = 0;
  model::StateSnapshot current = s->GetSnapshot(ctx).value();
  if (auto loaded = store::crashtest::StateOf(current.Project)) k = *loaded;
  if (!current.HasProject) {
    model::ProjectData p = model::DefaultProjectData(dir);
    p.Name = "crash-0";
    if (Error err = s->SetProject(ctx, p)) {
      std::fprintf(stderr, "create: %s\n", err.Message().c_str());
      return 1;
    }
  }
  say("ready");
  for (;;) {
    ++k;
    say("begin " + std::to_string(k));
    Error err = s->commit(ctx, {"project:updated"}, [&](model::StateSnapshot& w) {
      store::crashtest::ApplyState(k, w);
      return Error();
    });
    if (err) {
      std::fprintf(stderr, "commit %lld: %s\n", static_cast<long long>(k), err.Message().c_str());
      return 1;
    }
    say("done " + std::to_string(k));
  }
}
