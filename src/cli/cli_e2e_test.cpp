// Drives the real zelmar-cli executable: against the reference speech
// service and the system's FFmpeg on a spoken video, interrupted while it
// renders, and as several processes rendering one project at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/build_settings.h"
#include "app/events.h"
#include "base/context.h"
#include "base/json.h"
#include "ffmpeg/testing/test_media.h"
#include "logging/logger.h"
#include "model/model.h"
#include "platform/process.h"
#include "store/project_store.h"
#include "testsupport/http_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/processes.h"
#include "testsupport/secret_service.h"
#include "testsupport/session_bus.h"
#include "testsupport/speech_service.h"
#include "testsupport/test_folder.h"

// Starts the built program as a child process and judges it from outside, by its exit status, its
// two output streams and the project folder it leaves. The videos are generated with FFmpeg,
// RunCli runs a command, and Load reads the folder back through a fresh store, while inode and
// modification time tell a kept file from one rendered again. The spoken test carries a single
// project through a chain of runs, so its steps depend on the state left by the earlier ones. The
// other tests write project files directly with MakeRenderProject and use a home folder of their
// own, so they need no speech service or sign-in.
extern char** environ;

namespace zelmar::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The outcome of one finished run. When the process could not be run, `status` keeps its default
// value and RunCli has already recorded a test failure.
struct Ran {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// This process's environment with `extra` entries put over it.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry;
  }
  // Never the user's session bus, nor one autolaunched on a display: the
  // private bus of a keyring child, or none.
  if (!testsupport::InKeyringChild()) {
    vars[testsupport::kSessionBusVariable] = testsupport::NoSessionBus(::testing::TempDir());
  }
  for (const std::string& entry : extra) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(entry);
  return out;
}

// What a run changes from the plain case. A non-empty `input` makes RunCli start a shell around
// the program, so the process started is then the shell and not the program itself.
struct RunOptions {
  std::vector<std::string> env = {};  // over this process's environment
  std::string input = {};             // one line of standard input, when not empty
  std::function<void(pid_t)> started = {};
};

// A home folder of the test's own, so that no run touches the user's.
RunOptions InHome(const testsupport::TestFolder& dir) {
  RunOptions o;
  o.env = {"HOME=" + (dir / "home"), "XDG_CONFIG_HOME=" + (dir / "home/config")};
  return o;
}

// Blocks until the program has ended and collects both streams. A non-zero exit status is not a
// failure here, since several tests expect one; callers check it themselves. The context given to
// RunProcess expires after 200 s.
Ran RunCli(const std::vector<std::string>& args, const RunOptions& o = {}) {
  platform::ProcessSpec process;
  std::vector<std::string> env = o.env;
  if (o.input.empty()) {
    process.Path = ZELMAR_CLI_EXE;
    process.Args = args;
  } else {
    // The spawner gives children /dev/null as input; a shell pipes the line.
    process.Path = "/bin/sh";
    // The first argument after the script becomes $0, here the program, and the rest become "$@",
    // whose quotes keep paths with spaces whole. The input line travels in a variable, so it needs
    // no shell quoting. A pipeline's exit status is that of its last command, so the caller still
    // sees the program's own.
    process.Args = {"-c", "printf '%s\\n' \"$ZELMAR_TEST_INPUT\" | \"$0\" \"$@\"", ZELMAR_CLI_EXE};
    process.Args.insert(process.Args.end(), args.begin(), args.end());
    env.push_back("ZELMAR_TEST_INPUT=" + o.input);
  }
  process.Env = Environment(env);
  process.Started = o.started;
  Ran r;
  CancelableContext limit = WithTimeout(Context::Background(), 200s);
  Result<platform::ExitStatus> st = platform::RunProcess(
      limit.ctx, process, [&](std::string_view c) { r.out.append(c); },
      [&](std::string_view c) { r.err.append(c); });
  EXPECT_TRUE(st) << st.error().Message();
  if (st) r.status = *st;
  return r;
}

// The lines the program wrote to its standard error, without the summary
// a sanitizer build adds between two dashed lines.
std::vector<std::string> Said(const std::string& err) {
  // `report` flips at each dashed line, and the dashed lines themselves are dropped. The lines
  // "-----", "summary", "-----", "", "failed" give just {"failed"}. A dashed line without a second
  // one hides everything after it.
  std::vector<std::string> lines;
  std::istringstream in(err);
  bool report = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("-----")) {
      report = !report;
      continue;
    }
    if (!report && !line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string Describe(const Ran& r) {
  return r.status.String() + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// ASSERT_EQ returns from the function it stands in, which must therefore return void. A failing
// command is recorded as fatal but ends Shell alone: the helper that called it carries on and
// still returns its path.
void Shell(const std::string& cmd) {
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A file that cannot be opened reads as an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parses with an error code instead of an exception, so a half-written or malformed file is
// reported as a test failure together with its text, and the caller gets a JSON null.
boost::json::value ReadJSON(const fs::path& path) {
  std::string text = ReadText(path);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << path << ": " << text;
  return v;
}

// A test pattern with a tone, `seconds` long; with `audio` false, silent
// and without an audio track.
std::string MakeVideo(const testsupport::TestFolder& dir, std::string_view name, int seconds,
                      bool audio = true) {
  std::string path = dir / name;
  // Both generated sources run without end, so the -t below decides the length. The output path is
  // put in single quotes because the callers' file names may contain spaces.
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 ";
  if (audio) cmd += "-f lavfi -i sine=frequency=440:sample_rate=16000 -c:a aac ";
  cmd += "-t " + std::to_string(seconds) +
         " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -shortest '" + path + "'";
  Shell(cmd);
  return path;
}

// Spoken phrases (flite's voice, which the offline recogniser understands)
// with pauses between them, repeated over a small, slow test pattern for
// `seconds`.
std::string MakeSpokenVideo(const testsupport::TestFolder& dir, int seconds) {
  // The count of phrases is repeated in the loop limit, in the labels [p0][p1][p2] and in
  // concat=n=3; adding a phrase means changing all of them.
  const char* phrases[] = {"Hello world.", "The quick brown fox jumps over the lazy dog.",
                           "Thank you very much."};
  std::string inputs;
  std::string chain;
  for (int i = 0; i < 3; ++i) {
    std::string wav = dir / ("phrase-" + std::to_string(i) + ".wav");
    Shell(std::string("flite -voice slt -t '") + phrases[i] + "' -o '" + wav + "'");
    inputs += " -i '" + wav + "'";
    // Appends 1.5 s of silence to the phrase and labels the result for the concat below: for i = 0
    // this adds "[0:a]apad=pad_dur=1.5[p0];".
    chain += "[" + std::to_string(i) + ":a]apad=pad_dur=1.5[p" + std::to_string(i) + "];";
  }
  chain += "[p0][p1][p2]concat=n=3:v=0:a=1[a]";
  std::string sample = dir / "sample.wav";
  Shell("ffmpeg -v error -y" + inputs + " -filter_complex '" + chain + "' -map '[a]' '" + sample +
        "'");
  std::string video = dir / "spoken talk.mp4";
  // The short sample is looped without end and cut by -t. The picture comes from the second input
  // (1:v) and the sound from the first (0:a). The output name has a space in it, so the runs on
  // this video cover such paths too.
  Shell("ffmpeg -v error -y -stream_loop -1 -i '" + sample +
        "' -f lavfi -i testsrc2=size=96x64:rate=5 -t " + std::to_string(seconds) +
        " -map 1:v -map 0:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 48k '" +
        video + "'");
  return video;
}

// A project folder ready for rendering, written as the application stores
// it: one cue and clip per second range in `ranges`.
std::string MakeRenderProject(const testsupport::TestFolder& dir, const std::string& video,
                              const std::vector<std::pair<int64_t, int64_t>>& ranges,
                              std::string_view name = "project") {
  std::string folder = dir / name;
  fs::create_directories(folder);
  model::ProjectData p = model::DefaultProjectData(folder);
  p.Name = "Talk";
  p.VideoPath = video;
  p.TargetTimeSec = 10;
  p.Aspect = {1, 1};
  model::Script script;
  script.Language = "en";
  json::List<model::Clip> clips = json::List<model::Clip>::Empty();
  for (size_t i = 0; i < ranges.size(); ++i) {
    model::SubtitleSegment seg{"seg-" + std::to_string(i + 1), ranges[i].first, ranges[i].second,
                               "words " + std::to_string(i)};
    script.Segments.push_back(seg);
    model::Clip c;
    c.Index = static_cast<int64_t>(i);
    c.StartMs = seg.StartMs;
    c.EndMs = seg.EndMs;
    c.Segments.push_back(seg);
    c.Status = std::string(model::kClipPending);
    clips.push_back(c);
  }
  std::ofstream(folder + "/project.json") << json::Encode(p);
  std::ofstream(folder + "/script.json") << json::Encode(script);
  std::ofstream(folder + "/clips.json") << json::Encode(clips);
  return folder;
}

// Names under `dir`, at any depth, of temporary files and folders.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an end iterator and so an empty
  // list.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // ".tmp-" counts anywhere in a name, the other two prefixes at its start, and .commit.json as
    // a whole name. After a run has ended, finding one of these means that a write or render was
    // neither completed nor cleaned up.
    if (name.find(".tmp-") != std::string::npos || name.starts_with(".render-") ||
        name.starts_with(".staging-") || name == ".commit.json") {
      found.push_back(e.path().string());
    }
  }
  return found;
}

// Polls every 20 ms against the steady clock, which changes to the system time do not move. The
// check after the loop catches a condition that came true during the last sleep, and makes a limit
// of zero test it once.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// What a fresh store makes of a project folder.
model::StateSnapshot Load(const std::string& folder) {
  testsupport::LogCapture quiet;
  store::Deps deps;
  // The store gets a configuration folder inside the project, apart from the one the program's
  // runs use.
  deps.ConfigDir = folder + "/.cfg";
  std::unique_ptr<store::ProjectStore> s = store::ProjectStore::New(std::move(deps));
  Error err = s->LoadProject(Context::Background(), folder);
  EXPECT_FALSE(err) << err.Message();
  Result<model::StateSnapshot> snap = s->GetSnapshot(Context::Background());
  EXPECT_TRUE(snap);
  // A failed snapshot has been reported above; the empty one returned in its place has no clips,
  // so a caller that indexes Clips relies on their count.
  return snap.value_or(model::StateSnapshot{});
}

// The events of a --json run, each line checked against the catalogue the
// application's bridge publishes by: a known name and its record.
struct Event {
  std::string name;
  boost::json::value data;
};

std::vector<Event> ParseEvents(const std::string& out) {
  std::vector<Event> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object() || v.as_object().size() != 2) {
      ADD_FAILURE() << "not one JSON event";
      continue;
    }
    std::string name(v.at("name").as_string());
    const boost::json::value& data = v.at("data");
    // The last event is the command line's own, not the application's.
    if (name != "cli:end") {
      Error err = app::CheckEvent(name, json::RawJSON{boost::json::serialize(data)});
      EXPECT_FALSE(err) << err.Message();
    }
    events.push_back({name, data});
  }
  return events;
}

// The stages whose jobs ended with "job:done", in order.
std::vector<std::string> DoneStages(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    // Jobs that failed or were cancelled are left out, so comparing the result with an exact list
    // of stages shows a missing stage as well as an extra one.
    if (e.name == "job:done") out.emplace_back(e.data.at("stage").as_string());
  }
  return out;
}

// Tells whether a file was touched between two moments. Replacing it by a rename changes the
// inode, and writing into it changes the modification time; the time also covers an inode number
// being reused after a removal.
struct FileMark {
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark MarkOf(const std::string& path) {
  // Zeroed first, so that a failed stat, already reported, gives a mark of zeros and not leftover
  // memory.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Seconds and nanoseconds joined in one number: 2 s and 5 ns give 2,000,000,005. The cast comes
  // before the multiplication, so the product is computed in 64 bits.
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Covers the main file of each clip by clip index; files on extra canvases are not in the map.
std::map<int64_t, FileMark> Marks(const model::StateSnapshot& s) {
  std::map<int64_t, FileMark> out;
  for (const model::Clip& c : s.Clips) out[c.Index] = MarkOf(c.OutputPath);
  return out;
}

TEST(CliEndToEnd, SpokenVideoThroughEveryStageThenNothingRenderedAgain) {
  using testsupport::InKeyringChild;
  if (!InKeyringChild()) {
    return testsupport::RunCurrentTestInChild(testsupport::SecretService::kRunning,
                                              std::chrono::seconds(280));
  }
  const auto begin = std::chrono::steady_clock::now();
  testsupport::TestFolder dir("zelmar-cli-e2e");
  const std::string video = MakeSpokenVideo(dir, 120);
  const std::string out = dir / "out";
  testsupport::SpeechService service(ZELMAR_SERVICE_EXE, std::string(app::Build().ServiceOrigin),
                                     dir.path(), Environment({}));
  ASSERT_TRUE(service.ready()) << "the speech service did not start";

  RunOptions withPassword;
  withPassword.input = std::string(testsupport::SpeechService::kPassword);
  Ran login = RunCli({"login", "--user", "dev"}, withPassword);
  ASSERT_TRUE(login.status.Success()) << Describe(login);
  EXPECT_EQ(login.out, "signed in as dev\n");

  const std::vector<std::string> clip = {"clip", video,      "--out", out,      "--target",
                                         "30",   "--aspect", "1:1",   "--size", "40"};
  std::vector<std::string> jsonClip = clip;
  jsonClip.push_back("--json");
  Ran first = RunCli(jsonClip);
  ASSERT_TRUE(first.status.Success()) << Describe(first);
  EXPECT_TRUE(Said(first.err).empty()) << first.err;
  std::vector<Event> events = ParseEvents(first.out);
  EXPECT_EQ(DoneStages(events), (std::vector<std::string>{"extraction", "splitting", "rendering"}));
  // State events carry growing revisions; those of one change the same one.
  uint64_t revision = 0;
  for (const Event& e : events) {
    if (!e.name.ends_with(":updated")) continue;
    uint64_t r = e.data.at("revision").to_number<uint64_t>();
    EXPECT_GE(r, revision) << e.name;
    revision = r;
  }

  std::vector<fs::path> projects;
  for (const fs::directory_entry& e : fs::directory_iterator(out)) projects.push_back(e.path());
  ASSERT_EQ(projects.size(), 1u);
  const std::string folder = projects[0];
  model::StateSnapshot done = Load(folder);
  EXPECT_EQ(done.Project.VideoPath, video);
  EXPECT_EQ(done.Project.TargetTimeSec, 30);
  EXPECT_FALSE(done.Script.Segments.empty());
  bool heard = false;
  for (const model::SubtitleSegment& s : done.Script.Segments) {
    heard = heard || s.Text.find("fox") != std::string::npos ||
            s.Text.find("hello") != std::string::npos || s.Text.find("Hello") != std::string::npos;
  }
  EXPECT_TRUE(heard) << json::Encode(done.Script);
  ASSERT_GE(done.Clips.size(), 3u);
  for (const model::Clip& c : done.Clips) {
    SCOPED_TRACE(c.Index);
    EXPECT_EQ(c.Status, model::kClipDone);
    EXPECT_FALSE(c.NeedsRender);
    EXPECT_EQ(c.OutputVersion, 1u);
    EXPECT_TRUE(fs::exists(c.OutputPath));
  }
  EXPECT_TRUE(Leftovers(folder).empty());
  const std::map<int64_t, FileMark> rendered = Marks(done);

  // The same command again finds the project, has nothing to do and runs
  // no job at all.
  Ran second = RunCli(jsonClip);
  ASSERT_TRUE(second.status.Success()) << Describe(second);
  for (const Event& e : ParseEvents(second.out)) EXPECT_FALSE(e.name.starts_with("job:")) << e.name;
  EXPECT_EQ(Marks(Load(folder)), rendered);

  // With one clip's file gone, a run resumes at rendering and renders that
  // clip only; plain lines when the output is not a terminal.
  fs::remove(done.Clips[1].OutputPath);
  Ran third = RunCli(clip);
  ASSERT_TRUE(third.status.Success()) << Describe(third);
  EXPECT_EQ(third.out.find("extraction:"), std::string::npos) << third.out;
  EXPECT_EQ(third.out.find("splitting:"), std::string::npos) << third.out;
  EXPECT_NE(third.out.find("rendering: done in "), std::string::npos) << third.out;
  model::StateSnapshot resumed = Load(folder);
  for (const model::Clip& c : resumed.Clips) {
    SCOPED_TRACE(c.Index);
    EXPECT_EQ(c.OutputVersion, c.Index == 1 ? 2u : 1u);
    if (c.Index != 1) {
      EXPECT_EQ(MarkOf(c.OutputPath), rendered.at(c.Index));
    }
    EXPECT_NE(third.out.find(c.OutputPath), std::string::npos) << "clips made are listed";
  }

  // As a cluster is driven: --no-render leaves a missing clip to render,
  // status names it, and render --clip renders just that one.
  fs::remove(resumed.Clips[2].OutputPath);
  std::vector<std::string> noRender = clip;
  noRender.push_back("--no-render");
  Ran split = RunCli(noRender);
  ASSERT_TRUE(split.status.Success()) << Describe(split);
  EXPECT_EQ(split.out.find("rendering:"), std::string::npos) << split.out;
  Ran status = RunCli({"status", folder, "--json"});
  ASSERT_TRUE(status.status.Success()) << Describe(status);
  boost::json::value report = boost::json::parse(status.out);
  EXPECT_EQ(report.at("needsRender"), boost::json::array{2});
  EXPECT_EQ(report.at("clips").as_array().size(), resumed.Clips.size());
  Ran one = RunCli({"render", folder, "--clip", "2"});
  ASSERT_TRUE(one.status.Success()) << Describe(one);
  status = RunCli({"status", folder, "--json"});
  report = boost::json::parse(status.out);
  EXPECT_EQ(report.at("needsRender").as_array().size(), 0u);
  EXPECT_EQ(report.at("rendering").at("hasResult"), true);
  EXPECT_EQ(Load(folder).Clips[2].OutputVersion, 2u);

  // A second --aspect adds a canvas: every clip's file on it is to make,
  // and rendering one clip makes its 4:5 file alone.
  std::vector<std::string> twoCanvases = noRender;
  twoCanvases.insert(twoCanvases.end(), {"--aspect", "4:5"});
  Ran added = RunCli(twoCanvases);
  ASSERT_TRUE(added.status.Success()) << Describe(added);
  model::StateSnapshot widened = Load(folder);
  EXPECT_EQ(widened.Project.Aspect, (model::Aspect{1, 1}));
  ASSERT_EQ(widened.Project.ExtraAspects.size(), 1u);
  EXPECT_EQ(model::AspectOf(widened.Project.ExtraAspects[0]), (model::Aspect{4, 5}));
  status = RunCli({"status", folder, "--json"});
  report = boost::json::parse(status.out);
  EXPECT_EQ(report.at("needsRender").as_array().size(), widened.Clips.size());
  const FileMark mainFile = MarkOf(widened.Clips[0].OutputPath);
  Ran renderFirst = RunCli({"render", folder, "--clip", "0"});
  ASSERT_TRUE(renderFirst.status.Success()) << Describe(renderFirst);
  const model::Clip clip0 = Load(folder).Clips[0];
  ASSERT_EQ(clip0.Canvases.size(), 1u);
  const std::string portrait = clip0.Canvases[0].OutputPath;
  EXPECT_EQ(portrait, folder + "/rendered/4x5/" + fs::path(clip0.OutputPath).filename().string());
  using ffmpeg::testing::ProbeEntry;
  EXPECT_EQ(ProbeEntry(portrait, "v:0", "stream=width,height"), "720,900");
  EXPECT_NEAR(std::stod(ProbeEntry(portrait, "", "format=duration")),
              std::stod(ProbeEntry(clip0.OutputPath, "", "format=duration")), 0.1);
  EXPECT_EQ(MarkOf(clip0.OutputPath), mainFile);
  status = RunCli({"status", folder, "--json"});
  report = boost::json::parse(status.out);
  EXPECT_EQ(report.at("needsRender").as_array().size(), widened.Clips.size() - 1);
  for (const boost::json::value& v : report.at("needsRender").as_array()) {
    EXPECT_NE(v.to_number<int64_t>(), 0);
  }
  EXPECT_TRUE(Leftovers(folder).empty());

  // A translation the service cannot make keeps the cues in their own
  // language, and the command says so (the script alone did before).
  std::vector<std::string> translated = noRender;
  translated.insert(translated.end(), {"--translate", "de"});
  Ran german = RunCli(translated);
  ASSERT_TRUE(german.status.Success()) << Describe(german);
  const model::Script untranslated = Load(folder).Script;
  ASSERT_EQ(untranslated.Warnings.size(), 1u);
  EXPECT_EQ(Said(german.err),
            (std::vector<std::string>{Sprintf(
                "zelmar-cli: warning: the speech service could not translate cues 1-%d into de (1 "
                "attempt); they keep their own language",
                untranslated.Segments.size())}))
      << german.err;

  // A new video while the service cannot be reached, and while signed out:
  // one line each, and no project is made for it.
  service.Stop();
  const std::string other = dir / "other talk.mp4";
  fs::copy_file(video, other);
  Ran unreachable = RunCli({"clip", other, "--out", out});
  EXPECT_EQ(unreachable.status.Code, 1) << Describe(unreachable);
  EXPECT_TRUE(unreachable.err.starts_with("zelmar-cli: the speech service cannot be reached: "))
      << unreachable.err;
  Ran logout = RunCli({"logout"});
  EXPECT_TRUE(logout.status.Success()) << Describe(logout);
  Ran signedOut = RunCli({"clip", other, "--out", out});
  EXPECT_EQ(signedOut.status.Code, 1) << Describe(signedOut);
  EXPECT_TRUE(signedOut.err.starts_with("zelmar-cli: not signed in; run zelmar-cli login first\n"))
      << signedOut.err;
  for (const Ran* r : {&unreachable, &signedOut}) {
    EXPECT_EQ(Said(r->err).size(), 1u) << r->err;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("spoken 2-minute video end to end: %.1f s\n", seconds);
}

TEST(CliEndToEnd, InterruptWhileRenderingExits130AndLeavesALoadableProject) {
  testsupport::TestFolder dir("zelmar-cli-int");
  const std::string video = MakeVideo(dir, "long source.mp4", 40);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--clip", "0"}}) {
    SCOPED_TRACE(extra.empty() ? "every clip" : "one clip");
    // One clip over the whole 40 s, to keep FFmpeg busy when the signal arrives. The project is
    // written anew for each pass, as the end of the loop removes it.
    const std::string folder = MakeRenderProject(dir, video, {{0, 40000}});
    std::vector<std::string> args = {"render", folder};
    args.insert(args.end(), extra.begin(), extra.end());
    // Written by the callback and read by the thread that sends the signal, hence atomic.
    std::atomic<pid_t> pid = -1;
    std::thread killer;
    RunOptions o = InHome(dir);
    o.started = [&](pid_t p) {
      pid = p;
      // Waits in a thread of its own, because RunCli does not return before the program has ended.
      // The program's arguments name the project folder and not the video, so a process that
      // mentions the video is one working on the clip. The signal is sent even if the wait ran
      // out, so the run still gets told to stop.
      killer = std::thread([&] {
        // FFmpeg is at work on the clip.
        EXPECT_TRUE(WaitFor([&] { return !testsupport::ProcessesMentioning(video).empty(); }));
        ::kill(pid.load(), SIGINT);
      });
    };
    Ran r = RunCli(args, o);
    // No thread exists if the program was never started. One that does must be joined before it
    // leaves scope, as destroying a joinable std::thread ends the test process.
    if (killer.joinable()) killer.join();
    EXPECT_FALSE(r.status.Exited && r.status.Code == 0) << Describe(r);
    // 130 is 128 plus the number of SIGINT, 2, the shell's convention for a command ended by that
    // signal.
    EXPECT_EQ(r.status.Code, 130) << Describe(r);
    EXPECT_TRUE(testsupport::ProcessesMentioning(video).empty());
    model::StateSnapshot s = Load(folder);
    EXPECT_TRUE(s.HasProject);
    ASSERT_EQ(s.Clips.size(), 1u);
    // The interrupted clip must not pass for finished: it is still marked as needing a render, so
    // a later run makes it.
    EXPECT_NE(s.Clips[0].Status, model::kClipDone);
    EXPECT_TRUE(s.Clips[0].NeedsRender);
    EXPECT_TRUE(Leftovers(folder).empty()) << Leftovers(folder).front();
    fs::remove_all(folder);
  }
}

TEST(CliEndToEnd, EightRenderProcessesOnOneProjectRenderEachClipOnce) {
  testsupport::TestFolder dir("zelmar-cli-multi");
  const std::string video = MakeVideo(dir, "source.mp4", 8);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  // Eight adjacent ranges of one second that fill the 8 s video: i = 3 gives {3000, 4000}.
  for (int64_t i = 0; i < 8; ++i) ranges.emplace_back(i * 1000, i * 1000 + 1000);
  const std::string folder = MakeRenderProject(dir, video, ranges);

  // One process per clip, and two more given a clip another one has.
  std::vector<int64_t> given = {0, 1, 2, 3, 4, 5, 6, 7, 0, 5};
  // Sized before the threads start, so each thread writes to an element of its own and the vector
  // is not reallocated under them.
  std::vector<Ran> runs(given.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < given.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the other
    // variables outlive the joins and are shared by reference.
    threads.emplace_back([&, i] {
      runs[i] = RunCli({"render", folder, "--clip", std::to_string(given[i])}, InHome(dir));
    });
  }
  for (std::thread& t : threads) t.join();

  std::map<int64_t, int> renders;
  for (size_t i = 0; i < given.size(); ++i) {
    SCOPED_TRACE(given[i]);
    EXPECT_TRUE(runs[i].status.Success()) << Describe(runs[i]);
    // Clips 0 and 5 are given to two processes each. The lock on the clip makes the later one
    // wait, load the project again and report the clip as current, so just one of the two counts
    // as a render.
    if (runs[i].out.find(Sprintf("clip %d rendered: ", given[i])) != std::string::npos) {
      ++renders[given[i]];
    } else {
      EXPECT_NE(runs[i].out.find(Sprintf("clip %d is current", given[i])), std::string::npos)
          << runs[i].out;
    }
  }

  // The files are whole and agree with each other and with a fresh load.
  boost::json::value clips = ReadJSON(folder + "/clips.json");
  boost::json::value workflow = ReadJSON(folder + "/workflow.json");
  ASSERT_TRUE(clips.is_array());
  ASSERT_EQ(clips.as_array().size(), 8u);
  model::StateSnapshot s = Load(folder);
  EXPECT_EQ(workflow.at("revision").to_number<uint64_t>(), s.Workflow.Revision);
  EXPECT_EQ(workflow.at("rendering").at("hasResult"), true);
  EXPECT_EQ(workflow.at("splitting").at("stale"), false);
  for (const model::Clip& c : s.Clips) {
    SCOPED_TRACE(c.Index);
    // A clip that no process reported as rendered counts as 0 here, so this catches a missed clip
    // as well as a doubled one.
    EXPECT_EQ(renders[c.Index], 1);
    EXPECT_EQ(c.Status, model::kClipDone);
    EXPECT_EQ(c.OutputVersion, 1u) << "rendered more than once";
    EXPECT_FALSE(c.NeedsRender);
    EXPECT_TRUE(fs::exists(c.OutputPath));
    EXPECT_EQ(clips.at(c.Index).at("status"), "done");
  }
  EXPECT_TRUE(Leftovers(folder).empty()) << Leftovers(folder).front();
}

TEST(CliEndToEnd, RenderMakesEveryCanvasOfTheProject) {
  testsupport::TestFolder dir("zelmar-cli-canvas");
  const std::string video = MakeVideo(dir, "source.mp4", 1);
  const std::string folder = MakeRenderProject(dir, video, {{0, 1000}});
  model::ProjectData p;
  // Decode returns an error, so false means that the file was read.
  ASSERT_FALSE(json::Decode(ReadText(folder + "/project.json"), p));
  // The project was written with 1:1 alone; with this canvas added, its one clip needs two files.
  p.ExtraAspects = {model::ExtraCanvas{9, 16, std::nullopt, std::nullopt}};
  std::ofstream(folder + "/project.json", std::ios::trunc) << json::Encode(p);

  Ran render = RunCli({"render", folder}, InHome(dir));
  ASSERT_TRUE(render.status.Success()) << Describe(render);
  model::StateSnapshot s = Load(folder);
  ASSERT_EQ(s.Clips.size(), 1u);
  const model::Clip& c = s.Clips[0];
  EXPECT_FALSE(c.NeedsRender);
  ASSERT_EQ(c.Canvases.size(), 1u);
  // A file on an extra canvas goes into a folder named after its width and height; clip index 0
  // gives the name clip_000.mp4.
  EXPECT_EQ(c.Canvases[0].OutputPath, folder + "/rendered/9x16/clip_000.mp4");
  EXPECT_TRUE(fs::exists(c.OutputPath));
  EXPECT_TRUE(fs::exists(c.Canvases[0].OutputPath));
  Ran status = RunCli({"status", folder}, InHome(dir));
  ASSERT_TRUE(status.status.Success()) << Describe(status);
  // status puts both files on one line, the main one first, with two spaces between them.
  EXPECT_NE(status.out.find(c.OutputPath + "  " + c.Canvases[0].OutputPath), std::string::npos)
      << status.out;
  // A clip counts as current once its file on the extra canvas is there too, so naming it again
  // starts no job.
  Ran again = RunCli({"render", folder, "--clip", "0"}, InHome(dir));
  EXPECT_NE(again.out.find("clip 0 is current"), std::string::npos) << again.out;
  EXPECT_TRUE(Leftovers(folder).empty()) << Leftovers(folder).front();
}

// `errStart` is compared with the start of the message alone, since some messages end with a
// reason given by the system or by FFmpeg.
struct BadInput {
  std::string_view name;
  std::vector<std::string> args;  // "{dir}" stands for the test folder
  int code;
  std::string_view errStart;  // "{dir}" as above
};

TEST(CliEndToEnd, BadInputIsOneLineAndLeavesNothingBehind) {
  testsupport::TestFolder dir("zelmar-cli-bad");
  MakeVideo(dir, "silent.mp4", 1, /*audio=*/false);
  MakeVideo(dir, "talk.mp4", 1);
  dir.write("notes.txt", "not a video");
  dir.write("a file", "x");
  const std::string project = MakeRenderProject(dir, dir / "talk.mp4", {{0, 1000}});
  fs::create_directories(dir / "out");
  const BadInput cases[] = {
      {"missing video",
       {"clip", "{dir}/missing.mp4", "--out", "{dir}/out"},
       2,
       "zelmar-cli: {dir}/missing.mp4: no such video file\n"},
      {"missing video, new output folder",
       {"clip", "{dir}/missing.mp4", "--out", "{dir}/new"},
       2,
       "zelmar-cli: {dir}/missing.mp4: no such video file\n"},
      {"no audio",
       {"clip", "{dir}/silent.mp4", "--out", "{dir}/out"},
       2,
       "zelmar-cli: {dir}/silent.mp4: the video has no audio track\n"},
      {"not a video",
       {"clip", "{dir}/notes.txt", "--out", "{dir}/out"},
       2,
       "zelmar-cli: {dir}/notes.txt: not a video FFmpeg can read: "},
      {"unwritable output folder",
       {"clip", "{dir}/talk.mp4", "--out", "{dir}/a file/sub"},
       2,
       "zelmar-cli: {dir}/a file/sub: cannot create the output folder: "},
      {"missing banner",
       {"clip", "{dir}/talk.mp4", "--out", "{dir}/out", "--banner", "{dir}/b.png"},
       2,
       "zelmar-cli: {dir}/b.png: no such image file\n"},
      {"banner not an image",
       {"clip", "{dir}/talk.mp4", "--out", "{dir}/out", "--banner", "{dir}/notes.txt"},
       2,
       "zelmar-cli: {dir}/notes.txt: not an image FFmpeg can read\n"},
      {"bad option",
       {"clip", "{dir}/talk.mp4", "--aspect", "wide"},
       2,
       "zelmar-cli: --aspect needs W:H"},
      {"not a project",
       {"render", "{dir}/out"},
       2,
       "zelmar-cli: {dir}/out: not a project folder (no project.json)\n"},
      {"no such clip",
       {"render", "{dir}/project", "--clip", "7"},
       2,
       "zelmar-cli: {dir}/project has no clip 7\n"},
      {"status of nothing",
       {"status", "{dir}/nowhere"},
       2,
       "zelmar-cli: {dir}/nowhere: not a project folder (no project.json)\n"},
      {"project that is a file",
       {"clip", "{dir}/talk.mp4", "--project", "{dir}/a file"},
       2,
       "zelmar-cli: {dir}/a file: not a folder\n"},
  };
  auto fill = [&](std::string s) {
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir.path());
    return s;
  };
  const std::string before = ReadText(project + "/clips.json");
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(fill(a));
    Ran r = RunCli(args, InHome(dir));
    EXPECT_EQ(r.status.Code, c.code) << Describe(r);
    EXPECT_TRUE(r.err.starts_with(fill(std::string(c.errStart)))) << r.err;
    EXPECT_EQ(Said(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "a file/sub"));
    EXPECT_FALSE(fs::exists(dir / "new"));
  }
  EXPECT_EQ(ReadText(project + "/clips.json"), before);

  // Nothing asked at all is bad input too, answered with the usage.
  Ran none = RunCli({}, InHome(dir));
  EXPECT_EQ(none.status.Code, 2) << Describe(none);
  EXPECT_TRUE(none.err.starts_with("Usage: zelmar-cli COMMAND")) << none.err;
  EXPECT_EQ(none.out, "");
}

// The project's stored render settings changed by hand, as another program
// would: every clip needs rendering again.
void ChangeFontSize(const std::string& folder, int64_t px) {
  model::ProjectData p;
  ASSERT_FALSE(json::Decode(ReadText(folder + "/project.json"), p));
  p.Subtitle.FontSizePx = px;
  std::ofstream(folder + "/project.json", std::ios::trunc) << json::Encode(p);
}

TEST(CliEndToEnd, RoundsOfWholeAndSingleRendersInSeveralProcessesRenderEachChangeOnce) {
  testsupport::TestFolder dir("zelmar-cli-rounds");
  const std::string video = MakeVideo(dir, "source.mp4", 4);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t i = 0; i < 4; ++i) ranges.emplace_back(i * 1000, i * 1000 + 1000);
  const std::string folder = MakeRenderProject(dir, video, ranges);

  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) ChangeFontSize(folder, 40 + round);
    // Two whole renders, and one of a single clip, all at once.
    const std::vector<std::vector<std::string>> commands = {
        {"render", folder, "--jobs", "2"},
        {"render", folder, "--clip", std::to_string(round % 4)},
        {"render", folder, "--jobs", "2"},
    };
    std::vector<Ran> runs(commands.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < commands.size(); ++i) {
      threads.emplace_back([&, i] { runs[i] = RunCli(commands[i], InHome(dir)); });
    }
    for (std::thread& t : threads) t.join();
    for (const Ran& r : runs) EXPECT_TRUE(r.status.Success()) << Describe(r);

    // Each clip was rendered once in the round, and the files agree with a
    // fresh load.
    model::StateSnapshot s = Load(folder);
    ASSERT_EQ(s.Clips.size(), 4u);
    for (const model::Clip& c : s.Clips) {
      SCOPED_TRACE(c.Index);
      EXPECT_EQ(c.Status, model::kClipDone);
      EXPECT_EQ(c.OutputVersion, static_cast<uint64_t>(round + 1));
      EXPECT_FALSE(c.RenderedFingerprint.empty());
      EXPECT_FALSE(c.NeedsRender);
    }
    Ran status = RunCli({"status", folder, "--json"}, InHome(dir));
    ASSERT_TRUE(status.status.Success()) << Describe(status);
    EXPECT_EQ(boost::json::parse(status.out).at("needsRender").as_array().size(), 0u) << status.out;
    EXPECT_TRUE(Leftovers(folder).empty()) << Leftovers(folder).front();
  }
}

// An interrupt as the run presents its split, before it goes on to render:
// the program ends as interrupted, however the interrupt meets the run.
TEST(CliEndToEnd, InterruptBetweenTwoStagesExits130) {
  testsupport::TestFolder dir("zelmar-cli-between");
  const std::string video = MakeVideo(dir, "source.mp4", 4);
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    // A script without clips: the run splits, presents, then renders; no
    // speech service is needed.
    const std::string folder = MakeRenderProject(dir, video, {{0, 2000}, {2000, 4000}});
    std::ofstream(folder + "/clips.json", std::ios::trunc) << "[]";
    std::atomic<pid_t> pid = -1;
    std::atomic<bool> sent = false;
    platform::ProcessSpec process{ZELMAR_CLI_EXE,
                                  {"clip", video, "--project", folder, "--target", "2", "--json"}};
    process.Env = Environment(InHome(dir).env);
    process.Started = [&](pid_t p) { pid = p; };
    Ran r;
    CancelableContext limit = WithTimeout(Context::Background(), 120s);
    Result<platform::ExitStatus> st = platform::RunProcess(
        limit.ctx, process,
        [&](std::string_view c) {
          r.out.append(c);
          // At once, as the split's end is told: at times before the run
          // presents, at times after.
          if (!sent && r.out.find(R"("name":"job:done")") != std::string::npos) {
            sent = true;
            ::kill(pid.load(), SIGINT);
          }
        },
        [&](std::string_view c) { r.err.append(c); });
    ASSERT_TRUE(st) << st.error().Message();
    r.status = *st;
    EXPECT_TRUE(sent);
    EXPECT_EQ(r.status.Code, 130) << Describe(r);
    fs::remove_all(folder);
  }
}

TEST(CliEndToEnd, KilledOutrightWhileRenderingLeavesNoFFmpegAndTheNextLoadTidiesUp) {
  testsupport::TestFolder dir("zelmar-cli-kill");
  const std::string video = MakeVideo(dir, "long source.mp4", 40);
  const std::string folder = MakeRenderProject(dir, video, {{0, 40000}});
  std::thread killer;
  RunOptions o = InHome(dir);
  o.started = [&](pid_t pid) {
    killer = std::thread([&, pid] {
      EXPECT_TRUE(WaitFor([&] { return !testsupport::ProcessesMentioning(video).empty(); }));
      ::kill(pid, SIGKILL);
    });
  };
  Ran r = RunCli({"render", folder}, o);
  if (killer.joinable()) killer.join();
  EXPECT_EQ(r.status.Signal, SIGKILL) << Describe(r);
  // FFmpeg went with it.
  EXPECT_TRUE(WaitFor([&] { return testsupport::ProcessesMentioning(video).empty(); }, 10s));
  // Its render folder stays until a load finds that nobody holds it.
  EXPECT_FALSE(Leftovers(folder + "/rendered").empty());
  Ran status = RunCli({"status", folder}, InHome(dir));
  EXPECT_TRUE(status.status.Success()) << Describe(status);
  EXPECT_TRUE(Leftovers(folder + "/rendered").empty()) << Leftovers(folder + "/rendered").front();
  model::StateSnapshot s = Load(folder);
  ASSERT_EQ(s.Clips.size(), 1u);
  EXPECT_NE(s.Clips[0].Status, model::kClipRendering);
}

TEST(CliEndToEnd, FailedClipsFailTheWholeRender) {
  testsupport::TestFolder dir("zelmar-cli-failed");
  const std::string video = MakeVideo(dir, "source.mp4", 2);
  const std::string folder = MakeRenderProject(dir, video, {{0, 1000}, {1000, 2000}});
  // A banner that is no image: FFmpeg refuses every clip.
  model::ProjectData p;
  ASSERT_FALSE(json::Decode(ReadText(folder + "/project.json"), p));
  p.Banner.ImagePath = dir.write("banner.png", "not an image");
  std::ofstream(folder + "/project.json", std::ios::trunc) << json::Encode(p);

  Ran r = RunCli({"render", folder}, InHome(dir));
  EXPECT_EQ(r.status.Code, 1) << Describe(r);
  EXPECT_EQ(Said(r.err), (std::vector<std::string>{"zelmar-cli: 2 of 2 clips failed to render"}))
      << r.err;
  for (const model::Clip& c : Load(folder).Clips) EXPECT_EQ(c.Status, model::kClipFailed);
}

// A real full disk: a small file system of the test's own (a tmpfs in a
// mount namespace of its own), skipped where the system allows none.
TEST(CliEndToEnd, AFullDiskIsNamedByItsFolderAndLeavesNoClipRendering) {
  testsupport::TestFolder dir("zelmar-cli-full");
  {
    platform::ProcessSpec spec{"unshare", {"-Urm", "true"}};
    CancelableContext limit = WithTimeout(Context::Background(), 20s);
    Result<platform::ExitStatus> st = platform::RunProcess(limit.ctx, spec, {}, {});
    if (!st || !st->Success()) GTEST_SKIP() << "no mount namespace for a small file system";
  }
  const std::string video = MakeVideo(dir, "source.mp4", 3);
  const std::string small = dir / "small";
  MakeRenderProject(dir, video, {{0, 1000}, {1000, 3000}}, "small/project");
  // The project's files fit, and one clip's; the other clip does not. One
  // clip at a time, so that the first is whole before the second fills the
  // disk (two at once may both find it full).
  const std::string script = dir.script("full.sh",
                                        "cp -r \"$1/project\" \"$2\" || exit 97\n"
                                        "mount -t tmpfs -o size=96k tmpfs \"$1\" || exit 99\n"
                                        "cp -r \"$2\" \"$1/project\" || exit 98\n"
                                        "\"$3\" render \"$1/project\" --jobs 1\n"
                                        "echo \"exit $?\"\n"
                                        "cat \"$1/project/clips.json\"\n");
  platform::ProcessSpec spec{"unshare", {"-Urm", script, small, dir / "staged", ZELMAR_CLI_EXE}};
  spec.Env = Environment(InHome(dir).env);
  Ran r;
  CancelableContext limit = WithTimeout(Context::Background(), 120s);
  Result<platform::ExitStatus> st = platform::RunProcess(
      limit.ctx, spec, [&](std::string_view c) { r.out.append(c); },
      [&](std::string_view c) { r.err.append(c); });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(st->Success()) << st->String() << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("exit 1\n"), std::string::npos) << r.out << r.err;
  // Said by the folder the user knows, not by a temporary file.
  // The project folder, or its rendered clips when FFmpeg found it full.
  const std::string full = "the disk is full: no space left for " + small + "/project";
  EXPECT_NE((r.out + r.err).find(full), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find(".render-"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(".render-"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(".tmp-"), std::string::npos) << r.err;
  // The clip that did not fit is to render again, never "rendering".
  const std::string clips = r.out.substr(r.out.find("exit 1\n") + 7);
  EXPECT_EQ(clips.find("\"rendering\""), std::string::npos) << clips;
  EXPECT_NE(clips.find("\"done\""), std::string::npos) << clips;
}

// A project folder copied elsewhere is the copy's own project, told once;
// a source video that went missing keeps the script and clips, and render
// says why it cannot start.
TEST(CliEndToEnd, CopiedFolderAndMissingSourceAreTold) {
  testsupport::TestFolder dir("zelmar-cli-moved");
  const std::string video = MakeVideo(dir, "talk.mp4", 2);
  const std::string folder = MakeRenderProject(dir, video, {{0, 1000}});
  const std::string copy = dir / "elsewhere/project";
  fs::create_directories(dir / "elsewhere");
  Shell("cp -r '" + folder + "' '" + copy + "'");
  const std::string original = ReadText(folder + "/project.json");

  Ran first = RunCli({"status", copy}, InHome(dir));
  EXPECT_EQ(first.status.Code, 0) << Describe(first);
  EXPECT_EQ(Said(first.err), std::vector<std::string>{"zelmar-cli: note: " + copy +
                                                      " holds a project copied or moved from " +
                                                      folder + "; it is now the project of " +
                                                      copy + " and nothing is written there"});
  EXPECT_NE(first.out.find("folder      " + copy + "\n"), std::string::npos) << first.out;
  Ran again = RunCli({"status", copy}, InHome(dir));
  EXPECT_TRUE(Said(again.err).empty()) << Describe(again);
  EXPECT_EQ(ReadText(folder + "/project.json"), original);

  fs::rename(video, dir / "renamed.mp4");
  Ran render = RunCli({"render", copy}, InHome(dir));
  EXPECT_EQ(render.status.Code, 1) << Describe(render);
  EXPECT_EQ(Said(render.err),
            std::vector<std::string>{"zelmar-cli: the source video is missing: " + video +
                                     "; its script and clips are kept. Put the video back "
                                     "there, or open the project in Zelmar and locate it"});
  Ran status = RunCli({"status", copy}, InHome(dir));
  EXPECT_NE(status.out.find("video       " + video + "  (missing)\n"), std::string::npos)
      << status.out;
  EXPECT_EQ(Load(copy).Clips.size(), 1u);
}

// The last event of a --json run tells its outcome.
const boost::json::object* EndEvent(const std::vector<Event>& events) {
  if (events.empty() || events.back().name != "cli:end") return nullptr;
  return &events.back().data.as_object();
}

// Whatever a run shows or keeps of itself: its output, its log, and the
// command lines of every process alive while it ran.
struct Traces {
  std::string text;
  void Add(const Ran& r) { text += r.out + "\n" + r.err + "\n"; }
};

// A machine without a Secret Service (no session bus at all): the sign-in
// is kept in a file its owner alone can read, named by a flag or the
// environment, and the password is in no argument, output or log.
TEST(CliEndToEnd, HeadlessSignInKeepsTheSecretInAFileItsOwnerAloneReads) {
  testsupport::TestFolder dir("zelmar-cli-headless");
  const std::string video = MakeSpokenVideo(dir, 20);
  testsupport::SpeechService service(ZELMAR_SERVICE_EXE, std::string(app::Build().ServiceOrigin),
                                     dir.path(), Environment({}));
  ASSERT_TRUE(service.ready()) << "the speech service did not start";
  const std::string secret(testsupport::SpeechService::kPassword);
  const std::string credentials = dir / "home/zelmar-login.json";
  const std::string log = dir / "cli.log";
  fs::create_directories(dir / "home");
  // The password reaches the program on its standard input from a file, so
  // that no argument or environment of any process holds it.
  dir.write("password", secret + "\n", 0600);

  // Every process alive while the commands run, by its command line.
  struct Watcher {
    explicit Watcher(std::string text)
        : thread([this, text] {
            while (running.load()) {
              for (const std::string& line : testsupport::ProcessesMentioning(text)) {
                std::lock_guard lock(mu);
                seen.push_back(line);
              }
              std::this_thread::sleep_for(20ms);
            }
          }) {}
    ~Watcher() { Stop(); }
    void Stop() {
      running = false;
      if (thread.joinable()) thread.join();
    }
    std::atomic<bool> running{true};
    std::mutex mu;
    std::vector<std::string> seen;  // guarded by mu
    std::thread thread;
  } watcher(secret);
  auto run = [&](const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    platform::ProcessSpec p;
    p.Path = "/bin/sh";
    p.Args = {"-c", "exec \"$0\" \"$@\" < \"$ZELMAR_TEST_INPUT_FILE\"", ZELMAR_CLI_EXE};
    p.Args.insert(p.Args.end(), args.begin(), args.end());
    std::vector<std::string> all = InHome(dir).env;
    all.push_back("ZELMAR_TEST_INPUT_FILE=" + (dir / "password"));
    all.insert(all.end(), env.begin(), env.end());
    p.Env = Environment(all);
    Ran r;
    CancelableContext limit = WithTimeout(Context::Background(), 200s);
    Result<platform::ExitStatus> st = platform::RunProcess(
        limit.ctx, p, [&](std::string_view c) { r.out.append(c); },
        [&](std::string_view c) { r.err.append(c); });
    EXPECT_TRUE(st) << st.error().Message();
    if (st) r.status = *st;
    return r;
  };
  Traces traces;

  Ran login = run({"login", "--user", "dev", "--credentials", credentials, "--log", log});
  traces.Add(login);
  ASSERT_TRUE(login.status.Success()) << Describe(login);
  EXPECT_EQ(login.out, "signed in as dev\n");
  EXPECT_TRUE(Said(login.err).empty()) << login.err;  // no keyring warning: the file kept it
  struct stat st {};
  ASSERT_EQ(::stat(credentials.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A later run signs in from the file, named by the environment this time.
  const std::vector<std::string> fromEnv = {"ZELMAR_CREDENTIALS_FILE=" + credentials};
  Ran clip = run({"clip", video, "--out", dir / "out", "--no-render", "--log", log}, fromEnv);
  traces.Add(clip);
  ASSERT_TRUE(clip.status.Success()) << Describe(clip);

  // A file others may read is refused, with the reason and the remedy.
  ::chmod(credentials.c_str(), 0644);
  Ran refused = run({"clip", video, "--out", dir / "out2", "--log", log}, fromEnv);
  traces.Add(refused);
  EXPECT_EQ(refused.status.Code, 1) << Describe(refused);
  EXPECT_EQ(Said(refused.err),
            std::vector<std::string>{"zelmar-cli: credentials file " + credentials +
                                     ": can be read or written by others (mode 0644); make it "
                                     "its owner's only: chmod 600 " +
                                     credentials});
  EXPECT_FALSE(fs::exists(dir / "out2"));
  ::chmod(credentials.c_str(), 0600);

  Ran logout = run({"logout", "--credentials", credentials, "--log", log});
  traces.Add(logout);
  EXPECT_TRUE(logout.status.Success()) << Describe(logout);
  EXPECT_FALSE(fs::exists(credentials));
  watcher.Stop();

  traces.text += ReadText(log);
  EXPECT_NE(ReadText(log).find("the sign-in is kept in a file"), std::string::npos);
  EXPECT_EQ(traces.text.find(secret), std::string::npos) << traces.text;
  EXPECT_TRUE(watcher.seen.empty()) << watcher.seen.front();
}

// A peer on the build's service origin that accepts `accepted` sign-ins
// and then no request or sign-in at all: a token revoked, a password changed.
class RevokingService {
 public:
  explicit RevokingService(int accepted) : accepted_(accepted) {
    const std::string origin(app::Build().ServiceOrigin);
    const auto port = static_cast<unsigned short>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    // Held as every test that serves the build's origin holds it.
    lock_ = ::open(
        (fs::path(::testing::TempDir()) / ("zelmar-test-port-" + std::to_string(port) + ".lock"))
            .c_str(),
        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_TRUE(lock_ >= 0 && ::flock(lock_, LOCK_EX) == 0);
    try {
      serve(port);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cannot serve port " << port << ": " << e.what();
    }
  }
  void serve(unsigned short port) {
    server_.emplace(
        [this](const testsupport::ReceivedRequest& r) {
          if (r.Target == "/v1/auth/login" && signIns_.fetch_add(1) < accepted_) {
            return testsupport::JsonAnswer(
                200, R"({"token":"tok-1","username":"dev","expiresAt":"2999-01-01T00:00:00Z"})");
          }
          return testsupport::JsonAnswer(
              401, R"({"error":{"code":"unauthorized","message":"Invalid credentials"}})");
        },
        testsupport::TestHttpServer::BodySink{}, port);
  }
  ~RevokingService() {
    server_.reset();
    if (lock_ >= 0) ::close(lock_);
  }
  int signIns() const { return signIns_.load(); }

 private:
  const int accepted_;
  int lock_ = -1;
  std::atomic<int> signIns_{0};
  std::optional<testsupport::TestHttpServer> server_;
};

// A sign-in the service stops accepting during a run ends it as failed with
// the way out, not as interrupted; the final event says the same.
TEST(CliEndToEnd, ASignInTheServiceStopsAcceptingEndsTheRunWithTheWayOut) {
  testsupport::TestFolder dir("zelmar-cli-revoked");
  const std::string video = MakeVideo(dir, "talk.mp4", 2);
  // The sign-in, and the run's own before it starts.
  RevokingService service(2);
  const std::string credentials = dir / "login.json";
  RunOptions o = InHome(dir);
  o.input = "the-password";
  Ran login = RunCli({"login", "--user", "dev", "--credentials", credentials}, o);
  ASSERT_TRUE(login.status.Success()) << Describe(login);

  Ran clip = RunCli({"clip", video, "--out", dir / "out", "--credentials", credentials, "--json"},
                    InHome(dir));
  const std::string hint =
      "the speech service no longer accepts your sign-in (it expired or was revoked); run "
      "zelmar-cli login, then run this command again";
  EXPECT_EQ(clip.status.Code, 1) << Describe(clip);
  // The way out comes last. Before it may stand the stage's own failure, when
  // the refused upload ends the stage before the sign-out reaches the run
  // (seen on two cores).
  std::vector<std::string> said = Said(clip.err);
  ASSERT_FALSE(said.empty()) << clip.err;
  EXPECT_EQ(said.back(), "zelmar-cli: " + hint) << clip.err;
  ASSERT_LE(said.size(), 2u) << clip.err;
  if (said.size() == 2) {
    EXPECT_EQ(said[0], "zelmar-cli: extraction failed: store: transcribing: Invalid credentials");
  }
  std::vector<Event> events = ParseEvents(clip.out);
  const boost::json::object* end = EndEvent(events);
  ASSERT_NE(end, nullptr) << clip.out;
  EXPECT_EQ(end->at("outcome"), "failed");
  EXPECT_EQ(end->at("exitStatus"), 1);
  EXPECT_TRUE(std::string_view(end->at("message").as_string()).ends_with(hint))
      << end->at("message");
  // The rejected sign-in is forgotten: the next run asks for a new one.
  EXPECT_FALSE(fs::exists(credentials));
  EXPECT_EQ(service.signIns(), 3);  // the first, this run's, its renewal

  // A run whose first sign-in is refused says the same.
  ASSERT_TRUE(RunCli({"login", "--user", "dev", "--credentials", credentials}, o).status.Code == 1);
  dir.write("login.json", R"({"username":"dev","password":"the-password"})", 0600);
  Ran refused =
      RunCli({"clip", video, "--out", dir / "out", "--credentials", credentials}, InHome(dir));
  EXPECT_EQ(refused.status.Code, 1) << Describe(refused);
  EXPECT_EQ(Said(refused.err), std::vector<std::string>{"zelmar-cli: " + hint}) << refused.err;
}

TEST(CliEndToEnd, LoginSaysWhatIsMissing) {
  testsupport::TestFolder dir("zelmar-cli-login");
  RunOptions o = InHome(dir);
  o.input = "pw-SECRET-9";  // meant as the password, read as the user name
  Ran noUser = RunCli({"login"}, o);
  EXPECT_EQ(noUser.status.Code, 2) << Describe(noUser);
  EXPECT_EQ(Said(noUser.err),
            std::vector<std::string>{
                "zelmar-cli: login took the first line of input as the user name (pw-SECRET-9) "
                "and found no password after it; give the user name with --user NAME and the "
                "password as the line of input"});
  Ran none = RunCli({"login", "--user", "dev"}, InHome(dir));
  EXPECT_EQ(
      Said(none.err),
      std::vector<std::string>{"zelmar-cli: login needs the password as a line of standard input"});
  Ran help = RunCli({"--help"}, InHome(dir));
  EXPECT_NE(help.out.find("or the second when the first is the user name (no --user)"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("--credentials FILE"), std::string::npos) << help.out;
}

// --quiet keeps the results; --json ends with the outcome, a failure's too.
TEST(CliEndToEnd, QuietKeepsTheResultsAndJSONEndsWithTheOutcome) {
  testsupport::TestFolder dir("zelmar-cli-results");
  const std::string video = MakeVideo(dir, "talk.mp4", 2);
  const std::string folder = MakeRenderProject(dir, video, {{0, 1000}});
  Ran quiet = RunCli({"render", folder, "--quiet"}, InHome(dir));
  ASSERT_TRUE(quiet.status.Success()) << Describe(quiet);
  model::StateSnapshot done = Load(folder);
  ASSERT_EQ(done.Clips.size(), 1u);
  EXPECT_NE(quiet.out.find(done.Clips[0].OutputPath), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("rendering"), std::string::npos) << quiet.out;

  Ran json = RunCli({"render", folder, "--force", "--json"}, InHome(dir));
  ASSERT_TRUE(json.status.Success()) << Describe(json);
  std::vector<Event> events = ParseEvents(json.out);
  const boost::json::object* end = EndEvent(events);
  ASSERT_NE(end, nullptr) << json.out;
  EXPECT_EQ(end->at("outcome"), "done");
  EXPECT_EQ(end->at("exitStatus"), 0);
  EXPECT_EQ(end->at("projects"), (boost::json::array{boost::json::string(folder)}));
  EXPECT_EQ(end->at("files"), (boost::json::array{boost::json::string(done.Clips[0].OutputPath)}));

  Ran bad = RunCli({"clip", dir / "missing.mp4", "--json"}, InHome(dir));
  EXPECT_EQ(bad.status.Code, 2) << Describe(bad);
  events = ParseEvents(bad.out);
  end = EndEvent(events);
  ASSERT_NE(end, nullptr) << bad.out;
  EXPECT_EQ(end->at("outcome"), "failed");
  EXPECT_EQ(end->at("exitStatus"), 2);
  EXPECT_EQ(end->at("message").as_string(), dir / "missing.mp4" + ": no such video file");
}

}  // namespace
}  // namespace zelmar::cli
