/*
 * Runs speech recognition in a separate worker process and talks to it in JSON lines over two
 * pipes. A supervisor thread starts the worker, reads its answers and starts it again on demand
 * after it ends. Transcribe cuts the audio into chunks, writes it to a temporary file the worker
 * is pointed to, and queues one task per chunk with sound, after a language detection if the
 * language is unknown. Tasks go out while the worker has free slots; each answer is settled into
 * the job that owns the task, and the waiting caller joins the words in chunk order. Callers and
 * supervisor share the queue, the in-flight table and the jobs under one mutex and wake each other
 * through one condition variable.
 */
#include "service/whisper_engine.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "logging/logger.h"
#include "service/recognizer.h"

namespace zelmar::service {

namespace {

constexpr size_t kSampleRate = 16000;
// Whisper hears 30 s at a time; a little less leaves the cut room to find a pause.
constexpr size_t kMinChunkSamples = 20 * kSampleRate;
constexpr size_t kMaxChunkSamples = 28 * kSampleRate;
// Chunks with sound that the language is judged by.
constexpr size_t kDetectChunks = 3;

// One Transcribe call's state, shared with its tasks so that an answer arriving after the call
// returned still finds it alive. Guarded by Impl::mu once a task is queued.
struct Job {
  std::vector<std::vector<RecognizedWord>> Words;  // per chunk
  std::vector<SampleRange> Chunks;
  // Decodings queued or in flight; the call is complete at zero.
  size_t Pending = 0;
  size_t DoneSamples = 0;
  size_t TotalSamples = 0;
  std::string Language;
  bool Detecting = false;
  Error Failed;
  // Set when the caller has given up: queued tasks are then skipped and late answers dropped.
  bool Abandoned = false;
};

struct Task {
  uint64_t Id = 0;
  std::shared_ptr<Job> Owner;
  bool Detect = false;
  size_t Chunk = 0;  // index in Owner->Chunks, for a decoding
  std::string Path;
  std::vector<SampleRange> Ranges;  // what a detection listens to
};

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "ended";
}

// Carries on after short writes and interrupted calls. When write fails, errno is left for the
// caller to report.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct WhisperEngine::Impl {
  WhisperOptions options;
  std::string tempDir;

  std::mutex mu;
  // Waiters wait for different things on it (a request, readiness, a job's progress), so wake-ups
  // must use notify_all.
  std::condition_variable changed;
  // The worker; pid 0 while none runs.
  pid_t pid = 0;
  // Write end of the worker's standard input, or -1 while none is ready; closed by supervise.
  int input = -1;
  bool ready = false;
  bool starting = false;
  Error startFailure;  // why the last start failed
  bool stopping = false;
  // How many tasks the worker takes at once, as it reports itself when ready; this may differ from
  // options.Slots.
  int slots = 1;
  uint64_t nextTask = 1;
  uint64_t nextFile = 1;
  std::deque<Task> queue;
  // Tasks sent and not yet answered, by task id, so answers may come in any order.
  std::map<uint64_t, Task> inflight;
  std::thread supervisor;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Killing the worker closes its end of the output pipe, which ends the supervisor's blocking
      // read so that the thread can be joined.
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    changed.notify_all();
    if (supervisor.joinable()) supervisor.join();
    std::error_code ec;
    if (!tempDir.empty()) std::filesystem::remove_all(tempDir, ec);
  }

  // Runs on the supervisor thread, which is also the parent the worker's
  // death signal watches: it lives as long as the engine.
  void supervise() {
    std::unique_lock lock(mu);
    while (!stopping) {
      starting = true;
      // Loading the model can take long; with mu free, callers can queue tasks meanwhile, and
      // dispatch sends them once the worker is ready.
      lock.unlock();
      int output = -1;
      pid_t child = 0;
      int childInput = -1;
      Error err = spawn(child, childInput, output);
      if (!err) {
        std::lock_guard started(mu);
        pid = child;  // so that stopping the engine while the model loads ends it
      }
      std::string firstLine;
      FILE* in = nullptr;
      if (!err) {
        in = ::fdopen(output, "r");
        err = readReady(in, firstLine);
      }
      lock.lock();
      starting = false;
      if (err) {
        pid = 0;
        if (child > 0) {
          ::kill(child, SIGKILL);
          int status = 0;
          while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
          }
          // "stopped" is readReady's sign that the output ended before a first line. Only the exit
          // status tells why: 127 is what the child in spawn exits with when execvp fails.
          if (err.Message() == "stopped") {
            err = WIFEXITED(status) && WEXITSTATUS(status) == 127
                      ? Errorf("speech recogniser: cannot run %s", options.Python)
                      : Errorf("speech recogniser: the worker stopped before it was ready (%s)",
                               describeStatus(status));
          }
        }
        if (in) ::fclose(in);
        if (childInput >= 0) ::close(childInput);
        startFailure = err;
        // This also empties the queue, so the wait below sleeps until a new request instead of
        // retrying a failing start in a loop.
        failAll(err);
        changed.notify_all();
        // Started again once someone asks for it.
        changed.wait(lock, [&] { return stopping || !queue.empty(); });
        continue;
      }
      pid = child;
      input = childInput;
      ready = true;
      startFailure = Error();
      dispatch();
      changed.notify_all();
      lock.unlock();

      readAnswers(in);

      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      ::fclose(in);
      lock.lock();
      ::close(input);
      input = -1;
      pid = 0;
      ready = false;
      if (!stopping) {
        Error gone = Errorf("speech recogniser stopped: %s", describeStatus(status));
        logging::Error("service: speech worker stopped", {{"error", gone}});
        // Only tasks already sent are lost. Those still queued stay, make the wait below return at
        // once and go to the next worker.
        for (auto& [id, task] : inflight) fail(*task.Owner, gone);
        inflight.clear();
        changed.notify_all();
        changed.wait(lock, [&] { return stopping || !queue.empty(); });
      }
    }
  }

  // Starts the worker with pipes as its standard input and output. The three results are set only
  // on success, and the caller then owns the process and both descriptors.
  Error spawn(pid_t& child, int& childInput, int& output) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return Error::FromErrno("pipe", "", errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return Error::FromErrno("pipe", "", errno);
    }
    // Built before the fork, because the child of a multithreaded process must not allocate
    // memory. argv points into these strings, so args must stay unchanged until the exec.
    std::vector<std::string> args = {options.Python, options.Worker,
                                     "--model",      options.Model,
                                     "--cache",      options.CacheDir,
                                     "--slots",      std::to_string(options.Slots),
                                     "--threads",    std::to_string(options.ThreadsPerSlot)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t p = ::fork();
    if (p < 0) {
      int e = errno;
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      return Error::FromErrno("fork", options.Python, e);
    }
    if (p == 0) {
      // Only async-signal-safe calls from here on.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent went before the signal was set
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent's copies of the child's pipe ends had to be closed first: with its own write end
    // open, it would never see the output end when the worker goes.
    child = p;
    childInput = in[1];
    output = out[0];
    return {};
  }

  // Waits for the worker's first line, which either reports a failure, as in {"fatal":"..."}, or
  // means ready and may carry a slot count, as in {"slots":4}.
  Error readReady(FILE* in, std::string& line) {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&buf, &cap, in);
    if (n > 0) line.assign(buf, static_cast<size_t>(n));
    ::free(buf);
    if (n <= 0) return Error::New("stopped");
    Result<boost::json::value> v = json::Parse(line);
    if (!v || !v->is_object()) return Errorf("speech recogniser: unreadable answer %q", line);
    const auto& o = v->get_object();
    if (const auto* fatal = o.if_contains("fatal"); fatal && fatal->is_string()) {
      return Errorf("speech recogniser: %s", std::string_view(fatal->get_string()));
    }
    if (const auto* s = o.if_contains("slots"); s && s->is_int64()) {
      // At least 1, or dispatch would never send anything. Written without mu: dispatch looks at
      // slots only after ready, which supervise sets later under the lock.
      slots = std::max<int>(1, static_cast<int>(s->get_int64()));
    }
    return {};
  }

  // Handles one answer per line until the worker's output ends. Lines that are no object, or lack
  // a known integer id, are skipped.
  void readAnswers(FILE* in) {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = 0;
    while ((n = ::getline(&buf, &cap, in)) > 0) {
      Result<boost::json::value> v = json::Parse(std::string_view(buf, static_cast<size_t>(n)));
      if (!v || !v->is_object()) continue;
      const auto& o = v->get_object();
      const auto* id = o.if_contains("id");
      if (!id || !id->is_int64()) continue;
      std::lock_guard lock(mu);
      auto it = inflight.find(static_cast<uint64_t>(id->get_int64()));
      if (it == inflight.end()) continue;
      // Taken out of the table before dispatch runs, so the slot it held can go to the next queued
      // task.
      Task task = std::move(it->second);
      inflight.erase(it);
      settle(task, o);
      dispatch();
      changed.notify_all();
    }
    ::free(buf);
  }

  void fail(Job& job, const Error& err) {
    // The first failure is the one the caller gets. Called with mu held.
    if (!job.Failed) job.Failed = err;
  }

  void failAll(const Error& err) {
    for (Task& t : queue) fail(*t.Owner, err);
    queue.clear();
  }

  // Takes a worker's answer to `task`.
  void settle(const Task& task, const boost::json::object& answer) {
    Job& job = *task.Owner;
    if (job.Abandoned || job.Failed) return;
    // One failed task fails the whole job; its other chunks are not returned as a partial result.
    if (const auto* e = answer.if_contains("error"); e) {
      std::string why = e->is_string() ? std::string(e->get_string()) : "unknown failure";
      fail(job, Errorf("speech recogniser: %s", why));
      return;
    }
    if (task.Detect) {
      const auto* lang = answer.if_contains("language");
      job.Language = lang && lang->is_string() ? std::string(lang->get_string()) : "";
      job.Detecting = false;
      return;
    }
    const SampleRange& range = job.Chunks[task.Chunk];
    // 16 samples make a millisecond: a chunk beginning at sample 320000 begins at 20000 ms.
    auto beginMs = static_cast<int64_t>(range.Begin / 16);
    auto endMs = static_cast<int64_t>(range.End / 16);
    std::vector<RecognizedWord>& words = job.Words[task.Chunk];
    if (const auto* list = answer.if_contains("words"); list && list->is_array()) {
      for (const auto& w : list->get_array()) {
        if (!w.is_object()) continue;
        const auto& wo = w.get_object();
        const auto* text = wo.if_contains("text");
        const auto* start = wo.if_contains("start");
        const auto* end = wo.if_contains("end");
        if (!text || !text->is_string() || !start || !start->is_number() || !end ||
            !end->is_number()) {
          continue;
        }
        auto ms = [](const boost::json::value& s) {
          return static_cast<int64_t>(std::llround(s.to_number<double>() * 1000));
        };
        // The worker's times are seconds from the chunk's start. In a chunk from 20000 to 45000
        // ms, a word at 1.25 to 1.5 s becomes 21250 to 21500; times outside the chunk are moved to
        // its edge.
        int64_t a = std::clamp(beginMs + ms(*start), beginMs, endMs);
        int64_t b = std::clamp(beginMs + ms(*end), a, endMs);
        // Keeps EndMs after StartMs: a word without length gets 1 ms, and one starting at the
        // chunk's very end is dropped.
        if (b <= a) {
          if (a >= endMs) continue;
          b = a + 1;
        }
        words.push_back({std::string(text->get_string()), a, b});
      }
    }
    job.DoneSamples += range.End - range.Begin;
    --job.Pending;
  }

  // Sends queued tasks while the worker has free slots. Called with mu held.
  void dispatch() {
    while (ready && input >= 0 && !queue.empty() && inflight.size() < static_cast<size_t>(slots)) {
      Task task = std::move(queue.front());
      queue.pop_front();
      // Tasks of a finished job are discarded here without using a slot.
      if (task.Owner->Abandoned || task.Owner->Failed) continue;
      boost::json::object req;
      req["id"] = static_cast<int64_t>(task.Id);
      req["path"] = task.Path;
      if (task.Detect) {
        req["op"] = "detect";
        boost::json::array ranges;
        for (const SampleRange& r : task.Ranges) {
          ranges.push_back(
              boost::json::array{static_cast<int64_t>(r.Begin), static_cast<int64_t>(r.End)});
        }
        req["ranges"] = std::move(ranges);
      } else {
        const SampleRange& r = task.Owner->Chunks[task.Chunk];
        req["op"] = "decode";
        // Positions in samples, not bytes or milliseconds.
        req["begin"] = static_cast<int64_t>(r.Begin);
        req["end"] = static_cast<int64_t>(r.End);
        req["language"] = task.Owner->Language;
        req["beam"] = options.Beam;
      }
      std::string line = boost::json::serialize(req) + "\n";
      uint64_t id = task.Id;
      // Entered before the write, so that if the write fails the task is in the table and fails
      // with the others when the supervisor sees the worker end.
      inflight.emplace(id, std::move(task));
      // A worker that went away is noticed by the supervisor's read.
      if (!writeAll(input, line)) break;
    }
  }

  // Only asks the worker to stop. The entries keep their slots until it answers or ends, and
  // settle ignores the answer. Called with mu held.
  void cancelInflight(const std::shared_ptr<Job>& job) {
    for (auto& [id, task] : inflight) {
      if (task.Owner == job && input >= 0) {
        writeAll(input, R"({"op":"cancel","id":)" + std::to_string(id) + "}\n");
      }
    }
  }
};

WhisperEngine::WhisperEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WhisperEngine::~WhisperEngine() = default;

Result<std::unique_ptr<WhisperEngine>> WhisperEngine::Start(WhisperOptions options) {
  // The cores this process may run on (taskset, a scheduler's cgroup
  // share); the worker inherits them.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cores = std::max(1, CPU_COUNT(&allowed));
  }
  // With 12 cores and nothing set, this gives 2 threads and 6 slots; with 4 cores, 1 thread and 4
  // slots.
  if (options.ThreadsPerSlot <= 0) options.ThreadsPerSlot = cores >= 8 ? 2 : 1;
  if (options.Slots <= 0) {
    options.Slots = std::max(1, static_cast<int>(cores) / options.ThreadsPerSlot);
  }
  if (options.Worker.empty() || !std::filesystem::is_regular_file(options.Worker)) {
    return Fail(Errorf("speech recogniser: the worker %s is missing", options.Worker));
  }
  std::error_code ec;
  std::filesystem::create_directories(options.CacheDir, ec);
  if (ec) {
    return Fail(Errorf("speech recogniser: cannot create the model cache %s: %s", options.CacheDir,
                       ec.message()));
  }
  std::string pattern =
      (std::filesystem::temp_directory_path(ec) / "zelmar-speech-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Error::FromErrno("mkdtemp", pattern, errno));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->tempDir = pattern;
  impl->starting = true;
  Impl* raw = impl.get();
  impl->supervisor = std::thread([raw] { raw->supervise(); });
  {
    // The inner block releases mu before a failed return destroys impl, whose destructor locks it
    // again.
    std::unique_lock lock(raw->mu);
    raw->changed.wait(lock, [&] { return !raw->starting && (raw->ready || raw->startFailure); });
    if (!raw->ready) return Fail(raw->startFailure);
  }
  return std::unique_ptr<WhisperEngine>(new WhisperEngine(std::move(impl)));
}

int WhisperEngine::WorkerPid() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pid;
}

Result<Transcription> WhisperEngine::Transcribe(const Context& ctx, std::string_view pcm,
                                                std::string_view language,
                                                const SpeechProgress& progress) {
  Impl& e = *impl_;
  auto job = std::make_shared<Job>();
  job->Language = std::string(language);
  // An odd last byte is no whole sample and is left out.
  job->TotalSamples = pcm.size() / 2;
  std::vector<SampleRange> all = SplitUtterances(pcm, kMinChunkSamples, kMaxChunkSamples);
  std::vector<size_t> sounding;
  job->Chunks = all;
  job->Words.resize(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (RootMeanSquare(pcm, all[i]) >= kSilenceRms) {
      sounding.push_back(i);
    } else {
      // Silent chunks never reach the worker and count as done from the outset: 10 s of silence in
      // 60 s of audio makes the first share about 0.17.
      job->DoneSamples += all[i].End - all[i].Begin;
    }
  }
  if (sounding.empty()) {
    if (progress) progress(1);
    return Transcription{{}, job->Language.empty() ? "en" : job->Language};
  }

  std::string path;
  {
    std::lock_guard lock(e.mu);
    path = e.tempDir + "/audio-" + std::to_string(e.nextFile++) + ".pcm";
  }
  // Declared before the file is opened, so every return from here on removes it, a failed write
  // included.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{path};
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
    bool ok = writeAll(fd, pcm.substr(0, job->TotalSamples * 2));
    int e2 = errno;
    ::close(fd);
    if (!ok) return Fail(Error::FromErrno("write", path, e2));
  }

  CallbackRegistration wake = ctx.OnDone([&e] {
    // Taking mu keeps the wake-up from falling between a waiter's check of ctx.Done() and its
    // sleep, where it would be lost.
    std::lock_guard lock(e.mu);
    e.changed.notify_all();
  });
  std::unique_lock lock(e.mu);
  auto wait = [&](auto until) {
    e.changed.wait(lock, [&] { return ctx.Done() || job->Failed || until(); });
  };
  if (job->Language.empty()) {
    Task t{e.nextTask++, job, true, 0, path, {}};
    for (size_t i = 0; i < sounding.size() && i < kDetectChunks; ++i) {
      t.Ranges.push_back(all[sounding[i]]);
    }
    job->Detecting = true;
    e.queue.push_back(std::move(t));
    e.dispatch();
    // dispatch sends nothing while no worker is ready; this wakes the supervisor, which starts one
    // for the queued task.
    e.changed.notify_all();
    // Decodings are queued only after this, because each request carries the job's language.
    wait([&] { return !job->Detecting; });
  }
  if (!ctx.Done() && !job->Failed) {
    for (size_t i : sounding) {
      e.queue.push_back(Task{e.nextTask++, job, false, i, path, {}});
      ++job->Pending;
    }
    e.dispatch();
    e.changed.notify_all();
    // Below any real share, so that a share of 0 is reported too.
    double reported = -1;
    while (true) {
      double share = static_cast<double>(job->DoneSamples) / static_cast<double>(job->TotalSamples);
      if (progress && share != reported) {
        reported = share;
        // The callback runs without mu, so it does not hold up the answers of other jobs. Answers
        // may settle meanwhile and their wake-ups go unheard, so the state is checked again before
        // any wait.
        lock.unlock();
        progress(share);
        lock.lock();
        continue;  // more may have finished meanwhile
      }
      if (ctx.Done() || job->Failed || job->Pending == 0) break;
      e.changed.wait(lock);
    }
  }
  if (ctx.Done() || job->Failed) {
    job->Abandoned = true;
    // Otherwise these tasks could make the supervisor start a worker nobody waits for.
    std::erase_if(e.queue, [&](const Task& t) { return t.Owner == job; });
    e.cancelInflight(job);
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(job->Failed);
  }
  Transcription out;
  out.Language = job->Language;
  // Chunks are in time order whatever order their answers came in; silent ones have an empty list.
  for (auto& words : job->Words) {
    for (RecognizedWord& w : words) out.Words.push_back(std::move(w));
  }
  return out;
}

}  // namespace zelmar::service
