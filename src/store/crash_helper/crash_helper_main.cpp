// Commits state after state to a project folder until it is killed; the
// crash test kills it at random moments and checks what a load finds.
//
//   zelmar_store_crash_helper <project folder> <configuration folder> <journal>
//
// Standard output and the journal file get "ready", then "begin <k>" before
// and "done <k>" after each commit, each line in one write so that a kill
// never splits it. The journal is what the test trusts: a pipe's unread lines
// are lost with the kill, a file's written lines are not.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "logging/logger.h"
#include "store/crash_helper/crash_state.h"
#include "store/internal/project_store_impl.h"

namespace {

int journal = -1;

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(journal, out.data(), out.size());
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelmar;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <project folder> <configuration folder> <journal>\n", argv[0]);
    return 2;
  }
  journal = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (journal < 0) {
    std::perror("journal");
    return 1;
  }
  logging::SetDefault(logging::Logger([](std::string_view) {}));
  std::string dir = argv[1];
  store::Deps deps;
  deps.ConfigDir = argv[2];
  std::unique_ptr<store::internal::ProjectStoreImpl> s =
      store::internal::ProjectStoreImpl::New(std::move(deps));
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
