// The loopback server against the plain tools:
//   BM_MediaRangeThroughput  a 200 MB clip read in 4 MiB range requests over
//                            one keep-alive connection, from our media
//                            handler and, when nginx is on PATH, from nginx
//                            serving the same file; counters give both
//                            throughputs and their ratio.
//   BM_StartToBridge         from spawning a browser-mode process to the
//                            answer of the first bridge call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench.h"
#include "media/handler.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "shell/application.h"
#include "shell/testing/client.h"

namespace zelmar {
namespace {

namespace fs = std::filesystem;
using namespace shell::testing;
using Clock = std::chrono::steady_clock;

// Measures the shell server over real loopback connections, with two benchmarks and a child mode
// in one executable. The throughput benchmark starts the application in this process, redeems its
// launch URL for a cookie and times whole reads of the clip, with an nginx process as the
// yardstick; medians of those times become the counters. The start-up benchmark runs this same
// program again as a child, which main diverts into the application. The child hands its URL back
// through a file that the parent polls.
constexpr uint64_t kClipBytes = 200ull << 20;
constexpr uint64_t kChunk = 4ull << 20;

// The clip, written once per process and removed at its exit.
const fs::path& Clip() {
  // Declared before the path, so the folder exists when the lambda writes into it; as both are
  // static, later calls return the same file without writing it again.
  static const bench::TempFolder dir;
  static const fs::path clip = [] {
    fs::path p = dir / "clip.mp4";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7919 % 251);
    for (uint64_t i = 0; i < kClipBytes / block.size(); ++i) out << block;
    return p;
  }();
  return clip;
}

// Binding to port 0 lets the system choose an unused port. The acceptor closes on return, which
// frees the number for nginx to listen on.
uint16_t FreePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Reads the whole clip in range requests over one connection; returns the
// seconds it took. The client must not be what limits the rate: the bodies
// are received straight into one reused buffer and dropped, and only the
// head is looked at.
double ReadRanges(uint16_t port, const std::string& target, const std::string& cookie) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  const int fd = socket.native_handle();
  std::vector<char> buf(1 << 20);
  auto start = Clock::now();
  for (uint64_t off = 0; off < kClipBytes; off += kChunk) {
    // Range ends are inclusive, hence the minus one: the first request asks for 0-4194303, the
    // second for 4194304-8388607.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nRange: bytes=" + std::to_string(off) + "-" +
                      std::to_string(off + kChunk - 1) + "\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    req += "\r\n";
    net::write(socket, net::buffer(req));
    // The head, and whatever part of the body came with it.
    std::string head;
    size_t end = std::string::npos;
    // The blank line that ends the head may be split between two receives, so the search runs over
    // all the bytes gathered so far.
    while (end == std::string::npos) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) throw std::runtime_error("connection closed in the head");
      head.append(buf.data(), static_cast<size_t>(n));
      end = head.find("\r\n\r\n");
    }
    if (!head.starts_with("HTTP/1.1 206")) throw std::runtime_error("unexpected answer " + head);
    // Body bytes that came with the head count towards the chunk: 1000 bytes received with the
    // blank line at 296 give 1000 - 296 - 4 = 700, leaving 4193604 to read.
    size_t have = head.size() - end - 4;
    size_t lengthAt = head.find("Content-Length: ");
    if (lengthAt == std::string::npos) lengthAt = head.find("content-length: ");
    // Either spelling of the name takes 16 characters with its colon and space, and stoull stops
    // at the carriage return. The count below relies on a body of exactly kChunk bytes, so another
    // length is refused.
    if (lengthAt == std::string::npos || std::stoull(head.substr(lengthAt + 16)) != kChunk) {
      throw std::runtime_error("unexpected length in " + head);
    }
    for (uint64_t left = kChunk - have; left > 0;) {
      ssize_t n = ::recv(fd, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
      if (n <= 0) throw std::runtime_error("connection closed in the body");
      left -= static_cast<uint64_t>(n);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// nginx serving the clip's folder, when it is installed.
class Nginx {
 public:
  Nginx() {
    Result<std::string> program = platform::LookPath("nginx");
    if (!program) return;
    port_ = FreePort();
    fs::path conf = dir_ / "nginx.conf";
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // before nginx starts. With daemon off nginx stays in the foreground, which keeps RunProcess
    // waiting on it in the thread below.
    std::ofstream(conf) << "daemon off; master_process off; worker_processes 1;\n"
                        << "error_log " << (dir_ / "error.log") << ";\n"
                        << "pid " << (dir_ / "nginx.pid") << ";\n"
                        << "events { worker_connections 64; }\n"
                        << "http { access_log off; sendfile on; tcp_nopush on;\n"
                        << "  client_body_temp_path " << dir_.path() << ";\n"
                        << "  server { listen 127.0.0.1:" << port_ << "; root "
                        << Clip().parent_path().string() << "; } }\n";
    thread_ = std::thread([this, program = *program, conf] {
      platform::RunProcess(
          cc_.ctx, {.Path = program, .Args = {"-p", dir_.path(), "-c", conf.string()}}, {}, {})
          .IgnoreError();
    });
    // Tries to connect until nginx listens, pausing 10 ms after each failure; after 200 failures,
    // about two seconds of pauses, up_ stays false and there is no comparison.
    for (int i = 0; i < 200; ++i) {
      try {
        net::io_context ioc;
        tcp::socket s(ioc);
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
        up_ = true;
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~Nginx() {
    // The cancel must come before the join, which waits for RunProcess to return while nginx runs
    // in the foreground. The folder is removed only afterwards, when the members are destroyed.
    cc_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool up() const { return up_; }
  uint16_t port() const { return port_; }

 private:
  CancelableContext cc_ = WithCancel(Context::Background());
  bench::TempFolder dir_;
  uint16_t port_ = 0;
  bool up_ = false;
  std::thread thread_;
};

void BM_MediaRangeThroughput(benchmark::State& state) {
  const fs::path& clip = Clip();
  // Declared before app and so destroyed after it, since the route below holds the handler by
  // reference.
  media::Handler handler([&] { return clip.parent_path().string(); },
                         [] { return std::vector<std::string>{}; });
  shell::Application app(shell::Options{.Opener = ""});
  app.Handle("/media/", [&](const serve::HttpRequest& r) { return handler.ServeHTTP(r); });
  if (Error err = app.Start()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::string cookie = RedeemCookie(app.Port(), app.LaunchURL());
  Nginx nginx;
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    // Alternating which side goes first spreads slow phases of the machine
    // over both.
    if (nginx.up() && ours.size() % 2 == 1)
      theirs.push_back(ReadRanges(nginx.port(), "/clip.mp4", ""));
    // This push flips the parity that the tests around it read, so nginx gets one turn per
    // iteration: with 0 entries before it, nginx goes second; with 1, nginx goes first.
    ours.push_back(ReadRanges(app.Port(), "/media/clip.mp4", cookie));
    if (nginx.up() && ours.size() % 2 == 1)
      theirs.push_back(ReadRanges(nginx.port(), "/clip.mp4", ""));
  }
  using bench::Median;
  double mb = static_cast<double>(kClipBytes) / (1 << 20);
  state.counters["zelmar_MBps"] = mb / Median(ours);
  if (nginx.up()) {
    state.counters["nginx_MBps"] = mb / Median(theirs);
    // These are seconds, not rates, so nginx's time is the numerator: 0.10 s against our 0.125 s
    // gives 0.8, and above 1 we are faster.
    state.counters["ratio_zelmar_to_nginx"] = Median(theirs) / Median(ours);
    std::printf(
        "shell: /media/ 200 MiB in 4 MiB ranges %.0f MB/s, nginx %.0f MB/s (medians of %zu "
        "pairs); ratio %.3f (goal >= 0.95)\n",
        mb / Median(ours), mb / Median(theirs), ours.size(), Median(theirs) / Median(ours));
  } else {
    state.SetLabel("nginx not on PATH: no comparison");
  }
  state.SetBytesProcessed(static_cast<int64_t>(kClipBytes) * state.iterations());
}
BENCHMARK(BM_MediaRangeThroughput)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

void BM_StartToBridge(benchmark::State& state) {
  Result<std::string> self = platform::ExecutablePath();
  if (!self) {
    state.SkipWithError(self.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    bench::TempFolder dir;
    fs::path urlFile = dir / "url";
    CancelableContext cc = WithCancel(Context::Background());
    auto start = Clock::now();
    std::thread child([&] {
      platform::RunProcess(cc.ctx, {.Path = *self, .Args = {"--shell-child", urlFile.string()}}, {},
                           {})
          .IgnoreError();
    });
    std::string url;
    // The file is opened anew on each pass, as it does not exist until the child writes it; a
    // missing file just leaves url empty.
    while (url.empty()) {
      std::ifstream in(urlFile);
      std::getline(in, url);
      if (url.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The scheme, the loopback address and the colon take 17 characters, so the port starts at 17;
    // with the next slash at 21, the four characters between them are the port.
    uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
    BridgeClient client(port, RedeemCookie(port, url));
    client.Send(R"({"t":"call","id":1,"service":"App","method":"Ping","args":[]})");
    std::string answer = client.Read();
    // Recorded before the check and the teardown, so neither counts towards the manual time.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (answer != R"({"t":"result","id":1,"ok":true,"value":"pong"})") {
      state.SkipWithError(("unexpected answer " + answer).c_str());
    }
    client.Close();
    cc.cancel();
    // The thread's lambda refers to cc, self and urlFile, so it must finish before they go;
    // destroying a std::thread that is still joinable would terminate the program.
    child.join();
  }
}
BENCHMARK(BM_StartToBridge)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

// The child of BM_StartToBridge: browser mode as the application runs it.
int ShellChild(const char* urlFile) {
  shell::Application app(shell::Options{.URLFile = urlFile, .Opener = ""});
  app.Register(shell::Service{"App", {{"Ping", shell::Op([] { return std::string("pong"); })}}});
  return app.Run() ? 1 : 0;
}

}  // namespace
}  // namespace zelmar

int main(int argc, char** argv) {
  // Tested before the benchmark library starts, so a child runs no benchmarks and spawns no
  // children of its own.
  if (argc == 3 && std::string_view(argv[1]) == "--shell-child") return zelmar::ShellChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
