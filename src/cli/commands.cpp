#include "cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "apiclient/credentials_file.h"
#include "app/domain.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "cli/status.h"
#include "logging/logger.h"
#include "projectpreferences/projects_folder.h"

namespace zelmar::cli {

// The hook runs under the lock, so that once SetHook has replaced it, no
// call of the old one is still running (it reaches into what the command
// is about to destroy).
void Interruption::Interrupt() {
  interrupted_.store(true);
  root_.cancel();
  std::lock_guard lock(mu_);
  if (hook_) hook_();
}

void Interruption::SetHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
  if (hook_ && Interrupted()) hook_();
}

namespace {

namespace fs = std::filesystem;

// The end of one job, as its terminal event told it.
struct Terminal {
  std::string name;
  std::string jobID;
  std::string runID;
  std::string stage;
  std::string message;
};

// The emitter of the domain: shows every event and keeps the terminal
// events, which the commands wait on.
class JobEvents final : public Emitter {
 public:
  explicit JobEvents(std::shared_ptr<Output> out) : out_(std::move(out)) {}

  void Emit(std::string_view name, const json::RawJSON& payload) override {
    out_->Emit(name, payload);
    if (name == "job:progress") {
      noteProgress(payload);
      return;
    }
    if (name != "job:done" && name != "job:cancelled" && name != "job:error") return;
    Terminal t{std::string(name), "", "", "", ""};
    if (Result<boost::json::value> v = json::Parse(payload.text); v && v->is_object()) {
      auto get = [&](std::string_view key) {
        const boost::json::value* m = v->get_object().if_contains(key);
        return m && m->is_string() ? std::string(m->get_string()) : std::string();
      };
      t.jobID = get("jobID");
      t.runID = get("runID");
      t.stage = get("stage");
      t.message = get("message");
    }
    std::lock_guard lock(mu_);
    ended_.push_back(std::move(t));
    cv_.notify_all();
  }

  // How many jobs have ended so far.
  size_t Mark() {
    std::lock_guard lock(mu_);
    return ended_.size();
  }
  // The end after the first `mark` ones, once it has come.
  Terminal WaitAfter(size_t mark) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_.size() > mark; });
    return ended_[mark];
  }
  // Whether the single-clip job `jobID` found its clip rendered by another
  // process and rendered nothing.
  bool FoundCurrent(const std::string& jobID) {
    std::lock_guard lock(mu_);
    return foundCurrent_.contains(jobID);
  }

 private:
  void noteProgress(const json::RawJSON& payload) {
    // Cheap before the parse: most progress events are fractions.
    if (payload.text.find(R"("clip is current")") == std::string::npos) return;
    Result<boost::json::value> v = json::Parse(payload.text);
    if (!v || !v->is_object()) return;
    const boost::json::value* job = v->get_object().if_contains("jobID");
    if (!job || !job->is_string()) return;
    std::lock_guard lock(mu_);
    foundCurrent_.insert(std::string(job->get_string()));
  }

  std::shared_ptr<Output> out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Terminal> ended_;          // guarded by mu_
  std::set<std::string> foundCurrent_;  // guarded by mu_
};

// A failure to show, with the exit status it ends the command with.
struct Stop {
  int code;
  std::string line;
};

// What a sign-in the service no longer accepts ends a command with.
constexpr std::string_view kSignInEnded =
    "the speech service no longer accepts your sign-in (it expired or was revoked); run "
    "zelmar-cli login, then run this command again";

Stop usage(std::string_view line) {
  return {kExitUsage, "zelmar-cli: " + std::string(line)};
}
Stop failed(std::string_view line) {
  return {kExitFailed, "zelmar-cli: " + std::string(line)};
}

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

std::string readText(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[8192];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// One line of standard input, without echo when it is a terminal.
std::optional<std::string> readLine(std::string_view prompt, bool secret) {
  const bool terminal = ::isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    std::fputs(std::string(prompt).c_str(), stderr);
    std::fflush(stderr);
    if (secret && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal && secret) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputc('\n', stderr);
  }
  if (!got) return std::nullopt;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// The program's domain services over one output.
class Program {
 public:
  Program(const Invocation& inv, std::shared_ptr<Output> out, Interruption& stop)
      : inv_(inv), out_(std::move(out)), stop_(stop) {}
  ~Program() {
    stop_.SetHook(nullptr);
    // As the application's shutdown: a running job is cancelled and the
    // project saved, once a job has run; a command that stopped before
    // writes nothing.
    if (domain_ && launched_) domain_->Shutdown();
  }

  int Run() {
    std::optional<Stop> s = dispatch();
    // An interrupt that came between two stages may leave nothing to fail:
    // the program still ends as interrupted.
    if (!s && stop_.Interrupted()) return kExitInterrupted;
    if (!s) return kExitDone;
    if (stop_.Interrupted() && s->code != kExitUsage) {
      // Whatever the interrupt made fail says only that it was interrupted.
      s->code = kExitInterrupted;
      s->line.clear();
    }
    if (!s->line.empty()) out_->Failure(s->line);
    return s->code;
  }

 private:
  std::optional<Stop> dispatch() {
    Result<std::unique_ptr<app::Remote>> remote =
        app::Remote::Connect(app::Build(), credentialsFile());
    if (!remote) return failed(remote.error().Message());
    remote_ = std::move(*remote);
    switch (inv_.command) {
      case Command::kLogin:
        return login();
      case Command::kLogout:
        return logout();
      default:
        break;
    }
    events_ = std::make_shared<JobEvents>(out_);
    // Renders of one project in several processes share out its clips.
    // A batch tool waits for a busy speech service, as long as it asks.
    std::shared_ptr<Output> out = out_;
    app::BusyWait busy{
        .Limit = kBusyWaitLimit, .OnWait = [out](int64_t seconds) {
          out->Notice(Sprintf("the speech service is busy; trying again in %d s", seconds));
        }};
    domain_ = std::make_unique<app::Domain>(app::Build(), *remote_, events_,
                                            static_cast<int>(inv_.jobs.value_or(0)),
                                            store::OtherRenders::kWait, std::move(busy));
    store::ProjectStore* s = &domain_->Store();
    // An interrupt between jobs finds none to cancel; the run checks for it.
    stop_.SetHook([s] { s->CancelJob(Context::Background()).IgnoreError(); });
    switch (inv_.command) {
      case Command::kClip:
        return unlessSignInEnded(clip());
      case Command::kRender:
        return unlessSignInEnded(render());
      case Command::kStatus:
        return status();
      default:
        return usage("nothing to do");
    }
  }

  // ---- Signing in and out.

  // The file the sign-in is kept in: --credentials, else the environment's;
  // empty for the keychain.
  std::string credentialsFile() const {
    if (inv_.credentials) return absolute(*inv_.credentials);
    return app::CredentialsFileFromEnvironment();
  }

  std::optional<Stop> login() {
    std::string user;
    if (inv_.user) {
      user = *inv_.user;
    } else {
      std::optional<std::string> line = readLine("User name: ", false);
      if (!line) {
        return usage("login needs a user name: --user NAME, or the first line of input");
      }
      user = *line;
    }
    std::optional<std::string> password = readLine("Password: ", true);
    if (!password) {
      // Without --user a single line of input was taken as the user name.
      if (!inv_.user) {
        return usage("login took the first line of input as the user name (" + user +
                     ") and found no password after it; give the user name with --user NAME "
                     "and the password as the line of input");
      }
      return usage("login needs the password as a line of standard input");
    }
    Result<wire::SessionInfo> info = remote_->Auth().Login(stop_.ctx(), user, *password);
    if (!info) return failed("signing in failed: " + info.error().Message());
    if (!info->Warning.empty()) out_->Failure("zelmar-cli: " + info->Warning);
    out_->Line("signed in as " + info->Username);
    return std::nullopt;
  }

  std::optional<Stop> logout() {
    if (Error err = remote_->Auth().Logout(stop_.ctx())) {
      return failed("signing out: " + err.Message());
    }
    out_->Line("signed out");
    return std::nullopt;
  }

  // A signed-in session, for a run that must reach the service.
  std::optional<Stop> ensureSession() {
    auto [info, err] = remote_->Auth().RestoreSession(stop_.ctx());
    if (!err) {
      signedIn_ = true;
      return std::nullopt;
    }
    if (err.Message() == "Login required") {
      return failed("not signed in; run zelmar-cli login first");
    }
    // A credentials file that is refused says why and what to do.
    if (Is(err, apiclient::ErrCredentialsFile())) return failed(err.Message());
    if (const auto* api = As<wire::APIError>(err); api && api->Status == 401) {
      return failed(kSignInEnded);
    }
    return failed("the speech service cannot be reached: " + err.Message());
  }

  // A run whose sign-in the service stopped accepting (it expired or was
  // revoked) ends with the job it cancelled or failed: the user is told to
  // sign in again, and the command has failed rather than been interrupted.
  std::optional<Stop> unlessSignInEnded(std::optional<Stop> s) {
    if (!s || !signedIn_ || stop_.Interrupted() || s->code == kExitUsage) return s;
    if (!remote_->Auth().GetSession().Username.empty()) return s;
    if (!s->line.empty()) out_->Failure(s->line);
    return failed(kSignInEnded);
  }

  // ---- The toolchain.

  std::optional<Stop> toolchain() {
    for (;;) {
      model::ToolchainSnapshot s = domain_->Toolchain()->Snapshot();
      if (s.Status.Ready) return std::nullopt;
      if (s.Phase != model::kToolchainChecking) {
        return failed("FFmpeg and ffprobe were not found" +
                      (s.Status.Reason.empty() ? std::string() : ": " + s.Status.Reason));
      }
      if (stop_.ctx().WaitFor(std::chrono::milliseconds(20))) return failed("interrupted");
    }
  }

  // ---- Jobs.

  store::ProjectStore& store() { return domain_->Store(); }
  const Context& ctx() const { return stop_.ctx(); }

  // Called right after a launch: an interrupt that came just before it
  // found no job to cancel.
  void cancelIfInterrupted() {
    if (stop_.Interrupted()) store().CancelJob(Context::Background()).IgnoreError();
  }

  std::optional<Stop> ended(const Terminal& t) {
    if (t.name == "job:done") return std::nullopt;
    if (t.name == "job:cancelled") return Stop{kExitInterrupted, ""};
    return failed(t.stage + " failed: " + FailureText(t.message, folder_));
  }

  // After a run that rendered: a clip that failed fails the command.
  std::optional<Stop> failedClips(const model::StateSnapshot& s) {
    size_t failures = 0;
    for (const model::Clip& c : s.Clips) failures += c.Status == model::kClipFailed ? 1 : 0;
    if (failures == 0) return std::nullopt;
    return failed(Sprintf("%d of %d clips failed to render", failures, s.Clips.size()));
  }

  // Runs the automatic pipeline to its end, acknowledging each presented
  // stage; with `noRender` it ends the run once splitting has presented.
  // Nothing to do is success.
  std::optional<Stop> pipeline(bool noRender = false) {
    size_t mark = events_->Mark();
    launched_ = true;
    Result<std::string> run = store().StartPipeline(ctx());
    if (!run) {
      if (Is(run.error(), store::ErrResultsCurrent())) {
        return std::nullopt;
      }
      return failed(run.error().Message());
    }
    cancelIfInterrupted();
    for (;;) {
      Terminal t = events_->WaitAfter(mark++);
      if (t.runID != *run) continue;
      if (std::optional<Stop> s = ended(t)) return s;
      Result<model::WorkflowState> w = store().GetWorkflow(ctx());
      if (!w) return failed(w.error().Message());
      if (w->Phase != model::kPhasePresenting || w->RunID != *run) return std::nullopt;
      if (stop_.Interrupted()) {
        // The program ends interrupted whether or not the run was still there.
        store().CancelJob(Context::Background()).IgnoreError();
        return Stop{kExitInterrupted, ""};
      }
      if (noRender && t.stage == model::kStageSplitting) {
        // Ending a presenting run is what cancelling it does; the clips stay.
        store().CancelJob(Context::Background()).IgnoreError();
        return std::nullopt;
      }
      mark = events_->Mark();
      if (Error err = store().AdvancePipeline(ctx(), *run, t.jobID)) return failed(err.Message());
      cancelIfInterrupted();
      w = store().GetWorkflow(ctx());
      // The acknowledgement ended the run without another stage.
      if (w && w->JobID == t.jobID) return std::nullopt;
    }
  }

  // Runs one manual job that `launch` starts; `end`, when given, receives
  // how it ended.
  std::optional<Stop> job(const std::function<Error()>& launch, Terminal* end = nullptr) {
    size_t mark = events_->Mark();
    launched_ = true;
    if (Error err = launch()) return failed(err.Message());
    cancelIfInterrupted();
    Terminal t = events_->WaitAfter(mark);
    if (end) *end = t;
    return ended(t);
  }

  // ---- Projects.

  // Loads the project folder `dir`; a folder without a project is bad input.
  std::optional<Stop> open(const std::string& dir) {
    if (!isFile(dir + "/project.json")) {
      return usage(dir + ": not a project folder (no project.json)");
    }
    folder_ = dir;
    if (Error err = store().LoadProject(ctx(), dir)) return failed(err.Message());
    if (Result<model::WorkflowState> w = store().GetWorkflow(ctx())) tellLoad(*w, dir);
    return std::nullopt;
  }

  // What the load found that the user must hear of, once, on the error
  // writer; none of it stops the command.
  void tellLoad(const model::WorkflowState& w, const std::string& dir) {
    if (!w.MovedFrom.empty()) {
      out_->Failure("zelmar-cli: note: " + dir + " holds a project copied or moved from " +
                    w.MovedFrom + "; it is now the project of " + dir +
                    " and nothing is written there");
    }
    for (const model::SetAsideFile& f : w.SetAside) {
      out_->Failure("zelmar-cli: warning: " + f.File + " could not be read (" + f.Error +
                    "); it is kept as " + f.KeptAs + " and the project goes on without it");
    }
  }

  Result<model::StateSnapshot> snapshot() { return store().GetSnapshot(ctx()); }

  void printClips(const model::StateSnapshot& s) {
    for (const model::Clip& c : s.Clips) {
      std::string line =
          Sprintf("clip %-3d %s-%s  ", c.Index, FormatMs(c.StartMs), FormatMs(c.EndMs));
      if (NeedsWork(c)) {
        line += c.Status == model::kClipFailed ? "failed: " + FailureText(c.Error, folder_)
                                               : "not rendered";
      } else {
        line += c.OutputPath;
      }
      out_->Line(line);
      if (!NeedsWork(c)) out_->NoteFile(c.OutputPath);
    }
  }

  // ---- clip

  struct VideoPlan {
    std::string video;     // absolute
    std::string existing;  // the project folder found for it, or empty
    std::string folder;    // --project: the folder to use
  };

  // The project folder under `root` whose project is of `video`.
  static std::string findProject(const std::string& root, const std::string& video) {
    std::error_code ec;
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator(root, ec)) {
      if (!e.is_directory(ec)) continue;
      std::string text = readText((e.path() / "project.json").string());
      if (text.empty()) continue;
      model::ProjectData p;
      if (json::Decode(text, p)) continue;
      if (p.VideoPath == video) found.push_back(e.path().string());
    }
    std::sort(found.begin(), found.end());
    return found.empty() ? std::string() : found.front();
  }

  model::ProjectData withSettings(model::ProjectData p) const {
    const ClipArgs& a = inv_.clip;
    if (a.TargetSec) p.TargetTimeSec = *a.TargetSec;
    if (a.Aspect) {
      p.Aspect = *a.Aspect;
      // The canvases named, keeping the placements of those the project has.
      model::List<model::ExtraCanvas> extras;
      for (const model::Aspect& want : a.ExtraAspects) {
        model::ExtraCanvas canvas;
        canvas.Width = want.Width;
        canvas.Height = want.Height;
        for (const model::ExtraCanvas& had : p.ExtraAspects) {
          if (model::AspectOf(had) == want) canvas = had;
        }
        extras.push_back(std::move(canvas));
      }
      p.ExtraAspects = std::move(extras);
    }
    if (a.TranslateTo) p.TranslateTo = *a.TranslateTo;
    if (a.Banner) p.Banner.ImagePath = absolute(*a.Banner);
    if (a.Font) p.Subtitle.FontFamily = *a.Font;
    if (a.SizePx) p.Subtitle.FontSizePx = *a.SizePx;
    return p;
  }

  std::optional<Stop> clip() {
    const ClipArgs& a = inv_.clip;
    // Everything that can be checked before anything is written is.
    if (a.Banner && !isFile(absolute(*a.Banner))) {
      return usage(*a.Banner + ": no such image file");
    }
    std::vector<VideoPlan> plans;
    if (std::optional<Stop> s = toolchain()) return s;
    // A banner FFmpeg cannot read as a picture would fail every render.
    if (a.Banner) {
      Result<model::MediaInfo> image = domain_->Provider().Probe(ctx(), absolute(*a.Banner));
      if (!image || image->Width <= 0 || image->Height <= 0) {
        return usage(*a.Banner + ": not an image FFmpeg can read");
      }
    }
    for (const std::string& given : a.Videos) {
      VideoPlan plan{absolute(given), "", ""};
      if (!isFile(plan.video)) return usage(given + ": no such video file");
      Result<model::MediaInfo> info = domain_->Provider().Probe(ctx(), plan.video);
      if (!info) return usage(given + ": not a video FFmpeg can read: " + info.error().Message());
      if (!info->HasAudio) return usage(given + ": the video has no audio track");
      if (a.Project) {
        plan.folder = absolute(*a.Project);
        struct stat st {};
        if (::stat(plan.folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
          return usage(*a.Project + ": not a folder");
        }
        if (isFile(plan.folder + "/project.json")) {
          model::ProjectData p;
          if (json::Decode(readText(plan.folder + "/project.json"), p)) {
            return usage(*a.Project + ": its project.json cannot be read");
          }
          if (p.VideoPath != plan.video) {
            return usage(*a.Project + ": holds the project of another video (" + p.VideoPath + ")");
          }
          plan.existing = plan.folder;
        } else {
          std::string parent = fs::path(plan.folder).parent_path().string();
          if (!isFolder(plan.folder) && !isFolder(parent)) {
            return usage(*a.Project + ": its parent folder does not exist");
          }
          std::string writable = isFolder(plan.folder) ? plan.folder : parent;
          if (Error err = projectpreferences::checkFolder(writable)) {
            return usage(writable + ": cannot write to the output folder: " + err.Message());
          }
        }
      }
      plans.push_back(std::move(plan));
    }

    // The folder the projects go in, made last of all the checks, and
    // removed again when no project went into it.
    std::string root;
    bool madeRoot = false;
    if (a.Out) {
      root = absolute(*a.Out);
      if (!isFolder(root)) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return usage(*a.Out + ": cannot create the output folder: " + ec.message());
        madeRoot = true;
      }
    } else if (!a.Project) {
      projectpreferences::Snapshot s = domain_->ProjectsFolder().Get();
      if (!s.Usable) return usage("the projects folder is not usable: " + s.Error);
      root = s.Path;
    }
    auto dropRoot = [&] {
      std::error_code ec;
      if (madeRoot && fs::is_empty(root, ec)) fs::remove(root, ec);
    };
    if (!root.empty()) {
      if (Error err = projectpreferences::checkFolder(root)) {
        dropRoot();
        return usage(root + ": cannot write to the output folder: " + err.Message());
      }
      for (VideoPlan& plan : plans) plan.existing = findProject(root, plan.video);
    }

    std::optional<Stop> worst;
    for (const VideoPlan& plan : plans) {
      std::optional<Stop> s = clipOne(plan, root);
      if (s && s->code == kExitInterrupted) {
        dropRoot();
        return s;
      }
      if (s) {
        out_->Failure(s->line);
        worst = Stop{s->code, ""};
      }
    }
    dropRoot();
    return worst;
  }

  std::optional<Stop> clipOne(const VideoPlan& plan, const std::string& root) {
    bool needsService = plan.existing.empty();
    if (!plan.existing.empty()) {
      if (std::optional<Stop> s = open(plan.existing)) return s;
      Result<model::StateSnapshot> s = snapshot();
      if (!s) return failed(s.error().Message());
      needsService = s->Script.Segments.empty() || s->Workflow.Extraction.Stale ||
                     (inv_.clip.TranslateTo && *inv_.clip.TranslateTo != s->Project.TranslateTo);
    }
    // Before a new project is made, so that a service that cannot be
    // reached leaves nothing behind.
    if (needsService) {
      if (std::optional<Stop> s = ensureSession()) return s;
    }

    std::string folder = plan.existing;
    model::ProjectData current;
    if (folder.empty()) {
      Result<std::string> made = makeFolder(plan.folder.empty() ? root : "", plan.folder);
      if (!made) return failed(made.error().Message());
      folder = *made;
      folder_ = folder;
      if (Error err = store().LoadProject(ctx(), folder)) {
        removeNew(folder, plan.folder);
        return failed(err.Message());
      }
      current = model::DefaultProjectData(folder);
      current.Name = fs::path(plan.video).stem().string();
      current.VideoPath = plan.video;
      model::ProjectData wanted = withSettings(current);
      if (Error err = store().SetProject(ctx(), wanted)) {
        removeNew(folder, plan.folder);
        return failed(err.Message());
      }
    } else {
      Result<model::ProjectData> p = store().GetProject(ctx());
      if (!p) return failed(p.error().Message());
      model::ProjectData wanted = withSettings(*p);
      if (!(wanted == *p)) {
        if (Error err = store().SetProject(ctx(), wanted)) return failed(err.Message());
      }
    }
    out_->Line(plan.video + " -> " + folder);
    out_->NoteProject(folder);
    Result<model::StateSnapshot> before = snapshot();
    if (!before) return failed(before.error().Message());
    const bool split = !before->Script.Segments.empty() && !before->Workflow.Extraction.Stale &&
                       !before->Clips.empty() && !before->Workflow.Splitting.Stale;
    if (!(inv_.clip.NoRender && split)) {
      if (std::optional<Stop> s = pipeline(inv_.clip.NoRender)) return s;
    }
    Result<model::StateSnapshot> s = snapshot();
    if (!s) return failed(s.error().Message());
    warnUntranslated(s->Script);
    printClips(*s);
    if (!inv_.clip.NoRender) return failedClips(*s);
    return std::nullopt;
  }

  // Cues the service could not translate keep their own language; the
  // script says so, and so does the command.
  void warnUntranslated(const model::Script& script) {
    for (const model::ScriptWarning& w : script.Warnings) {
      if (w.Code != "translation_fallback") continue;
      const std::string cues = w.EndIndex - w.StartIndex == 1
                                   ? Sprintf("cue %d", w.StartIndex + 1)
                                   : Sprintf("cues %d-%d", w.StartIndex + 1, w.EndIndex);
      out_->Warning(Sprintf(
          "zelmar-cli: warning: the speech service could not translate %s into %s (%d %s); they "
          "keep their own language",
          cues, w.TargetLanguage, w.Attempts, w.Attempts == 1 ? "attempt" : "attempts"));
    }
  }

  // A new project folder: `exact` when given, else Project-<random> in `root`.
  static Result<std::string> makeFolder(const std::string& root, const std::string& exact) {
    if (!exact.empty()) {
      std::error_code ec;
      fs::create_directories(exact, ec);
      if (ec) return Fail(Errorf("creating %s: %s", exact, ec.message()));
      return exact;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
      Result<std::string> suffix = RandomHex(6);
      if (!suffix) return Fail(suffix.error());
      std::string dir = root + "/Project-" + *suffix;
      if (::mkdir(dir.c_str(), 0700) == 0) return dir;
      if (errno != EEXIST) return Fail(Error::FromErrno("mkdir", dir, errno));
    }
    return Fail(Error::New("cannot find a free project folder name in " + root));
  }

  // Removes a project folder this run made and could not fill.
  void removeNew(const std::string& folder, const std::string& exact) {
    std::error_code ec;
    if (exact.empty()) {
      fs::remove_all(folder, ec);
    } else {
      // Only what the store may have put there.
      for (const char* name :
           {"project.json", "script.json", "clips.json", "workflow.json", ".commit.json"}) {
        fs::remove(fs::path(folder) / name, ec);
      }
      fs::remove_all(fs::path(folder) / ".locks", ec);
      fs::remove(folder, ec);  // only when empty
    }
  }

  // ---- render

  std::optional<Stop> render() {
    const RenderArgs& a = inv_.render;
    const std::string folder = absolute(a.Project);
    if (std::optional<Stop> s = open(folder)) return s;
    out_->NoteProject(folder);
    Result<model::StateSnapshot> s = snapshot();
    if (!s) return failed(s.error().Message());
    if (s->Workflow.SourceMissing) return failed(SourceMissingText(s->Project.VideoPath));
    if (s->Clips.empty()) return failed("store: no clips loaded");
    if (s->Script.Segments.empty() || s->Workflow.Extraction.Stale || s->Workflow.Splitting.Stale) {
      return failed("the project's script or clips are out of date; run zelmar-cli clip first");
    }
    for (int64_t want : a.Clips) {
      bool found = false;
      for (const model::Clip& c : s->Clips) found = found || c.Index == want;
      if (!found) return usage(Sprintf("%s has no clip %d", a.Project, want));
    }
    if (std::optional<Stop> t = toolchain()) return t;

    if (a.Clips.empty()) {
      std::optional<Stop> r;
      if (a.Force) {
        r = job([&] { return store().StartStage(ctx(), std::string(model::kStageRendering)); });
      } else {
        r = pipeline();
      }
      if (r) return r;
      Result<model::StateSnapshot> now = snapshot();
      if (!now) return failed(now.error().Message());
      printClips(*now);
      return failedClips(*now);
    }

    std::optional<Stop> worst;
    for (int64_t index : a.Clips) {
      // The job holds the clip's lock while it renders it: another process
      // given the same clip waits, and then finds it current.
      if (std::optional<Stop> o = open(folder)) return o;
      Result<model::StateSnapshot> now = snapshot();
      if (!now) return failed(now.error().Message());
      const model::Clip* clip = nullptr;
      for (const model::Clip& c : now->Clips) {
        if (c.Index == index) clip = &c;
      }
      if (!clip) return usage(Sprintf("%s has no clip %d", a.Project, index));
      if (!a.Force && !NeedsWork(*clip)) {
        out_->Line(Sprintf("clip %d is current: %s", index, clip->OutputPath));
        continue;
      }
      Terminal end;
      std::optional<Stop> r = job([&] { return store().StartRenderClip(ctx(), index); }, &end);
      if (r && r->code == kExitInterrupted) return r;
      if (r) {
        out_->Failure(r->line);
        worst = Stop{r->code, ""};
        continue;
      }
      const bool current = events_->FoundCurrent(end.jobID);
      Result<model::StateSnapshot> after = snapshot();
      if (after) {
        for (const model::Clip& c : after->Clips) {
          if (c.Index != index) continue;
          out_->Line(Sprintf(current ? "clip %d is current: %s" : "clip %d rendered: %s", index,
                             c.OutputPath));
        }
      }
    }
    // The files of the clips asked for, for the final event.
    if (Result<model::StateSnapshot> last = snapshot()) {
      for (const model::Clip& c : last->Clips) {
        if (std::find(a.Clips.begin(), a.Clips.end(), c.Index) != a.Clips.end() && !NeedsWork(c)) {
          out_->NoteFile(c.OutputPath);
        }
      }
    }
    return worst;
  }

  // ---- status

  std::optional<Stop> status() {
    if (std::optional<Stop> s = open(absolute(inv_.project))) return s;
    Result<model::StateSnapshot> s = snapshot();
    if (!s) return failed(s.error().Message());
    StatusReport report = ReportOf(*s);
    // Written by itself: the events of the load are not part of it.
    std::string text =
        (inv_.output == OutputMode::kJSON ? json::Encode(report) : StatusText(report)) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return std::nullopt;
  }

  const Invocation& inv_;
  std::shared_ptr<Output> out_;
  Interruption& stop_;
  std::unique_ptr<app::Remote> remote_;
  std::shared_ptr<JobEvents> events_;
  std::unique_ptr<app::Domain> domain_;
  bool launched_ = false;  // a job was started
  bool signedIn_ = false;  // the run holds a session of the service
  std::string folder_;     // the project folder opened last
};

}  // namespace

int Run(const Invocation& inv, const std::shared_ptr<Output>& out, Interruption& stop) {
  Program program(inv, out, stop);
  return program.Run();
}

}  // namespace zelmar::cli
