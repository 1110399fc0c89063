// Test support for the workflow engine and the stage bodies: small
// collaborators that behave as the store expects (a prober, an audio
// extractor writing a real file, a transcriber, a cleaner, the real
// splitter, a renderer writing real clip files), a controllable clock, an
// emitter that can be waited on, and a fixture wiring them to a store over
// a real folder.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "splitter/splitter.h"
#include "store/testing/test_store.h"

namespace zelmar::store::test {

// Blocks its callers until opened.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened or `ctx` ends; false when it ended first.
  bool Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.notify_all();
    while (!open_) {
      if (ctx.Done()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }
  // Waits until a caller has reached Wait, so that what it did before is
  // done; false after ten seconds without one.
  bool WaitForCaller() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiters_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
  int waiters_ = 0;    // guarded by mu_
};

// The store's clock: frozen, or moving on by a step at every reading.
class TestClock {
 public:
  Time Now() {
    int64_t ns = ns_.fetch_add(step_.load());
    return Time::FromUnix(1'000'000, ns);
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  void SetStep(std::chrono::nanoseconds d) { step_ = d.count(); }

 private:
  std::atomic<int64_t> ns_{0};
  std::atomic<int64_t> step_{0};
};

struct Parsed {
  std::string name;
  boost::json::value data;
};

// Records every event; tests can wait for one and hook into delivery.
class EventLog final : public zelmar::Emitter {
 public:
  using Hook = std::function<void(std::string_view name, const boost::json::value& data)>;

  void Emit(std::string_view name, const json::RawJSON& payload) override {
    boost::json::value data = boost::json::parse(payload.text);
    Hook hook;
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), data});
      hook = hook_;
      cv_.notify_all();
    }
    if (hook) hook(name, data);
  }
  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<Parsed> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits until `count` events named `name` have arrived; false after 20 s.
  bool WaitCount(std::string_view name, size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return countLocked(name) >= count; });
  }
  // Waits for the terminal event of a job (any job when `jobID` is empty).
  bool WaitTerminal(const std::string& jobID = "") {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const Parsed& e : events_) {
        if (!IsTerminal(e.name)) continue;
        if (jobID.empty() || e.data.at("jobID").as_string() == jobID) return true;
      }
      return false;
    });
  }
  size_t Count(std::string_view name) {
    std::lock_guard lock(mu_);
    return countLocked(name);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const Parsed& e : All()) out.push_back(e.name);
    return out;
  }

  static bool IsTerminal(std::string_view name) {
    return name == "job:done" || name == "job:cancelled" || name == "job:error";
  }

 private:
  size_t countLocked(std::string_view name) const {
    size_t n = 0;
    for (const Parsed& e : events_) n += e.name == name;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Parsed> events_;  // guarded by mu_
  Hook hook_;                   // guarded by mu_
};

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

inline std::string Text(const boost::json::value& v, std::string_view key) {
  return std::string(v.at(key).as_string());
}

// The events of one job hold: its "job:progress" events, starting with the
// forced start event; exactly one terminal event named `terminal`, after
// every progress event of the job; and before it a "workflow:updated"
// naming the job in `endPhase`.
inline void ExpectJobEvents(const std::vector<Parsed>& events, const std::string& jobID,
                            std::string_view terminal, std::string_view endPhase) {
  SCOPED_TRACE(jobID);
  std::vector<size_t> progress;
  std::vector<size_t> terminals;
  size_t endRecord = SIZE_MAX;
  for (size_t i = 0; i < events.size(); ++i) {
    const Parsed& e = events[i];
    if (e.name == "workflow:updated") {
      const boost::json::value& w = e.data.at("data");
      if (Text(w, "jobID") == jobID && Text(w, "phase") == endPhase && terminals.empty()) {
        endRecord = i;
      }
      continue;
    }
    if (!e.data.is_object() || !e.data.as_object().contains("jobID")) continue;
    if (Text(e.data, "jobID") != jobID) continue;
    if (e.name == "job:progress") progress.push_back(i);
    if (EventLog::IsTerminal(e.name)) terminals.push_back(i);
  }
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(events[terminals[0]].name, terminal);
  ASSERT_FALSE(progress.empty());
  const boost::json::value& start = events[progress.front()].data;
  EXPECT_EQ(start.at("pct").to_number<double>(), 0);
  EXPECT_EQ(Text(start, "message"), Text(start, "stage"));
  EXPECT_LT(progress.back(), terminals[0]);
  EXPECT_LT(endRecord, terminals[0]) << "no workflow:updated in phase " << endPhase;
}

class TestProber final : public Prober {
 public:
  Result<model::MediaInfo> Probe(const Context&, const std::string&) override {
    if (during) during();
    if (fail) return Fail(fail);
    model::MediaInfo info;
    info.DurationMs = 60000;
    info.HasAudio = hasAudio;
    return info;
  }
  Error fail;
  bool hasAudio = true;
  std::function<void()> during;
};

// Writes a small file where the audio track goes.
class TestAudio final : public AudioExtractor {
 public:
  Error ExtractAudio(const Context&, const std::string&, const std::string& out, int64_t,
                     const FractionFunc& onProgress) override {
    if (during) during();
    if (fail) return fail;
    for (double x : report) onProgress(x);
    std::ofstream(out) << "RIFF";
    return {};
  }
  Error fail;
  std::function<void()> during;
  std::vector<double> report;  // shares told to the progress callback
};

class TestTranscriber final : public Transcriber {
 public:
  Result<model::Script> Transcribe(const Context& ctx, const std::string& audio,
                                   const FractionFunc& onProgress) override {
    if (during) during();
    for (double share : report) {
      if (onProgress) onProgress(share);
    }
    if (!Exists(audio)) return Fail(Error::New("transcribe: no audio file"));
    if (hold && !hold->Wait(ctx)) return Fail(Errorf("transcribe: %w", ctx.Err()));
    if (fail) return Fail(fail);
    return script;
  }
  model::Script script;
  Error fail;
  std::function<void()> during;
  std::shared_ptr<Latch> hold;  // when set, waits for it or the token
  std::vector<double> report;   // shares told to the progress callback
};

// Upper-cases every text and marks the script cleaned.
class TestCleaner final : public ScriptCleaner {
 public:
  Result<model::Script> FixScript(const Context&, const model::Script& in,
                                  const std::string& target) override {
    if (during) during();
    if (fail) return Fail(fail);
    received = in;
    model::Script out = in;
    for (model::SubtitleSegment& s : out.Segments) {
      for (char& ch : s.Text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    out.Cleaned = true;
    if (!target.empty()) out.Language = target;
    if (rewrite) rewrite(out);
    return out;
  }
  Error fail;
  std::function<void()> during;
  std::function<void(model::Script&)> rewrite;  // changes the answer further when set
  model::Script received;                       // the last script asked for
};

// The real splitter.
class TestSplitter final : public Splitter {
 public:
  Result<json::List<model::Clip>> Split(const model::Script& script, double target) override {
    if (during) during();
    if (result) return result();
    return splitter::Split(script, target);
  }
  std::function<void()> during;
  std::function<Result<json::List<model::Clip>>()> result;  // replaces the split when set
};

// Renders a clip by writing a small file into `dir` (an extra canvas's into
// `dir`/WxH). Clips in `failing` fail; the clip `blockOn` renders until the
// token ends. With `threaded`, progress is reported from a thread of the
// renderer's own.
class TestRenderer final : public Renderer {
 public:
  explicit TestRenderer(std::string dir) : dir_(std::move(dir)) {}

  RenderAllResult RenderAll(const Context& ctx, const json::List<model::Clip>& clips,
                            const model::ProjectData&, const ProgressFunc& onProgress,
                            const ClipFunc& onClip, const std::vector<model::CanvasChoice>& choices,
                            const ClaimFunc& claim) override {
    RenderAllResult result;
    result.Clips = json::List<model::Clip>::Empty();
    const double n = static_cast<double>(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
      if (ctx.Done()) {
        result.Err = ctx.Err();
        return result;
      }
      model::Clip c = clips[i];
      model::CanvasChoice choice = i < choices.size() ? choices[i] : model::AllCanvases(c);
      std::shared_ptr<void> hold;
      if (claim) {
        Result<Claim> claimed = claim(c);
        if (!claimed && ctx.Done()) {
          result.Err = ctx.Err();
          return result;
        }
        if (!claimed) {
          c.Status = model::kClipFailed;
          c.Error = claimed.error().Message();
          onClip(c);
          continue;
        }
        if (!claimed->Clip) continue;
        c = std::move(*claimed->Clip);
        choice = std::move(claimed->Choice);
        hold = std::move(claimed->Hold);
      }
      c.Status = model::kClipRendering;
      onClip(c);
      report(onProgress, c.Index, 0, static_cast<double>(i) / n);
      record(c.Index);
      auto fraction = [&](double f) {
        report(onProgress, c.Index, f, (static_cast<double>(i) + f) / n);
      };
      Result<std::string> out = std::string();
      if (choice.Main) {
        out = renderOne(ctx, c, fraction);
        if (out) {
          c.OutputPath = *out;
          ++c.OutputVersion;
        }
      }
      for (size_t k : choice.Extras) {
        if (!out) break;
        model::ClipCanvas& cc = c.Canvases[k];
        Result<std::string> made =
            RenderCanvas(ctx, c, {}, model::ExtraCanvas{cc.Width, cc.Height, {}, {}}, fraction);
        if (!made) {
          out = made;
          break;
        }
        cc.OutputPath = *made;
        ++cc.OutputVersion;
      }
      if (out) {
        c.Status = model::kClipDone;
        c.Error.clear();
      } else {
        c.Status = model::kClipFailed;
        c.OutputPath.clear();
        c.Error = out.error().Message();
      }
      onClip(c);
      report(onProgress, c.Index, 1, (static_cast<double>(i) + 1) / n);
      result.Clips.push_back(c);
      if (ctx.Done()) {
        result.Err = ctx.Err();
        return result;
      }
    }
    return result;
  }

  Result<std::string> RenderClip(const Context& ctx, const model::Clip& clip,
                                 const model::ProjectData&,
                                 const FractionFunc& onProgress) override {
    record(clip.Index);
    return renderOne(ctx, clip, onProgress);
  }

  Result<std::string> RenderCanvas(const Context& ctx, const model::Clip& clip,
                                   const model::ProjectData&, const model::ExtraCanvas& canvas,
                                   const FractionFunc& onProgress) override {
    record(clip.Index);
    std::string folder = dir_ + "/" + model::CanvasFolderName(model::AspectOf(canvas));
    std::filesystem::create_directories(folder);
    return renderOne(ctx, clip, onProgress, folder);
  }

  std::vector<int64_t> Rendered() {
    std::lock_guard lock(mu_);
    return rendered_;
  }

  std::set<int64_t> failing;
  int64_t blockOn = -1;
  bool threaded = false;
  std::shared_ptr<Latch> started = std::make_shared<Latch>();  // opened when blockOn starts
  std::function<void(const model::Clip&)> beforeFinish;        // runs before a clip's file is made

 private:
  Result<std::string> renderOne(const Context& ctx, const model::Clip& c,
                                const FractionFunc& onProgress, const std::string& folder = "") {
    onProgress(0.5);
    if (c.Index == blockOn) {
      started->Open();
      return Fail(ctx.Wait());
    }
    if (beforeFinish) beforeFinish(c);
    if (failing.contains(c.Index)) return Fail(Errorf("render: clip %d failed", c.Index));
    std::string path = (folder.empty() ? dir_ : folder) + "/" + Sprintf("clip_%03d.mp4", c.Index);
    std::ofstream(path) << "clip " << c.Index << " v" << c.OutputVersion + 1;
    return path;
  }

  void report(const ProgressFunc& onProgress, int64_t index, double clipPct, double pct) {
    model::JobProgress p;
    p.Stage = std::string(model::kStageRendering);
    p.Message = "rendering clip";
    p.ClipIndex = index;
    p.ClipPct = clipPct;
    p.Pct = pct;
    if (threaded) {
      std::thread t([&] { onProgress(p); });
      t.join();
    } else {
      onProgress(p);
    }
  }

  void record(int64_t index) {
    std::lock_guard lock(mu_);
    rendered_.push_back(index);
  }

  std::string dir_;
  std::mutex mu_;
  std::vector<int64_t> rendered_;  // guarded by mu_
};

// A store with every collaborator, a project in `dir` with a real source
// video, and a clock that moves 150 ms at every reading, so that no
// throttled event is dropped unless a test freezes it.
class PipelineFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    video = tmp / "talk.mp4";
    std::ofstream(video) << "not really a video, but a file with contents";
    transcriber->script = ScriptOf({{"", 0, 20000, "first words"},
                                    {"", 20000, 40000, "more words"},
                                    {"", 40000, 60000, "last words"}});
    clock->SetStep(std::chrono::milliseconds(150));
    Rebuild();
  }

  void Rebuild() {
    store.reset();
    Deps deps;
    deps.Emitter = events;
    deps.ProjectRoot = root;
    deps.Prober = prober;
    deps.Audio = audio;
    deps.Transcriber = transcriber;
    deps.Cleaner = cleaner;
    deps.Splitter = splitter;
    deps.Renderer = renderer;
    deps.ConfigDir = config;
    if (tweak) tweak(deps);
    store = internal::ProjectStoreImpl::New(std::move(deps), &fs);
    store->setClock([c = clock] { return c->Now(); });
  }

  // A complete project: source, name, target length 20 s, output folder.
  void Ready() {
    model::ProjectData p = Project(video);
    p.TargetTimeSec = 20;
    Must(store->SetProject(ctx, p));
  }

  // A project with a script and three clips, none rendered.
  void WithClips() {
    Ready();
    Must(store->SetScript(ctx, transcriber->script));
    Must(store->SetClips(ctx, splitter::Split(Snapshot().Script, 20).value()));
    ASSERT_EQ(Snapshot().Clips.size(), 3u);
  }

  // Runs a manual job to its end; returns its job identity.
  std::string RunStage(std::string_view stage) {
    size_t before = Terminals();
    Error err = store->StartStage(ctx, std::string(stage));
    EXPECT_FALSE(err) << err.Message();
    std::string job = Snapshot().Workflow.JobID;
    EXPECT_TRUE(events->WaitTerminal(job));
    EXPECT_EQ(Terminals(), before + 1);
    WaitStopped();
    return job;
  }

  size_t Terminals() {
    return events->Count("job:done") + events->Count("job:cancelled") + events->Count("job:error");
  }

  // The job's end is recorded before its terminal event; waits until the
  // store no longer counts it as running.
  void WaitStopped() {
    for (int i = 0; i < 2000; ++i) {
      model::WorkflowState w = Snapshot().Workflow;
      if (w.Phase != model::kPhaseWorking) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job did not stop";
  }

  // The last terminal event.
  Parsed LastTerminal() {
    std::vector<Parsed> all = events->All();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (EventLog::IsTerminal(it->name)) return *it;
    }
    return {};
  }

  // The progress events of a job, in order.
  std::vector<boost::json::value> Progress(const std::string& jobID) {
    std::vector<boost::json::value> out;
    for (const Parsed& e : events->All()) {
      if (e.name == "job:progress" && Text(e.data, "jobID") == jobID) out.push_back(e.data);
    }
    return out;
  }

  std::string video;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<TestProber> prober = std::make_shared<TestProber>();
  std::shared_ptr<TestAudio> audio = std::make_shared<TestAudio>();
  std::shared_ptr<TestTranscriber> transcriber = std::make_shared<TestTranscriber>();
  std::shared_ptr<TestCleaner> cleaner = std::make_shared<TestCleaner>();
  std::shared_ptr<TestSplitter> splitter = std::make_shared<TestSplitter>();
  std::shared_ptr<TestRenderer> renderer = std::make_shared<TestRenderer>(dir_or_tmp());
  std::function<void(Deps&)> tweak;  // changes the collaborators before Rebuild

 private:
  std::string dir_or_tmp() { return tmp / "project"; }
};

}  // namespace zelmar::store::test
